-- The queue is read on every poll and wake-up of every worker, and finished jobs are never
-- pruned: what a claim reads must not grow with them. Each of the claim's conditions has a
-- partial index over open rows only:
--   * queued jobs, oldest first (the next job);
--   * running jobs (a lapsed lease is taken over, or given up after its claims); few at a time;
--   * canceled jobs still holding a lease (the charge of a job canceled while its worker was gone);
--   * queued and running jobs together: the count of open jobs that tells whether the workers are idle.
-- The next job is the older of the oldest queued job and the oldest lapsed running one, each
-- found through its own index: one condition joined by OR would read every row.

create index if not exists generation_jobs_queued_idx on public.generation_jobs (created_at, id) where status = 'queued';
create index if not exists generation_jobs_running_idx on public.generation_jobs (created_at, id) where status = 'running';
create index if not exists generation_jobs_canceled_leased_idx on public.generation_jobs (lease_expires_at)
    where status = 'canceled' and lease_expires_at is not null;
create index if not exists generation_jobs_open_idx on public.generation_jobs (status) where status in ('queued', 'running');
drop index if exists public.generation_jobs_queue_idx;

create or replace function public.claim_generation_job(worker_id text, job_types text[] default null,
                                                       lease_seconds integer default 300,
                                                       max_claims integer default 3)
returns setof public.generation_jobs
language plpgsql volatile
set search_path = pg_catalog
as $$
declare
    lease interval := make_interval(secs => greatest(coalesce(lease_seconds, 300), 1));
    given_up text;
    next_id text;
begin
    -- A job with a publishing mark is never given up: it is claimed again, however often it was
    -- claimed before, so the recorded publish is finished or removed by the next worker.
    for given_up in
        with stuck as (
            select g.id
              from public.generation_jobs g
             where g.status = 'running' and g.publishing_at is null
               and coalesce(g.lease_expires_at, g.claimed_at + lease, g.updated_at + lease) < now()
               and g.claim_count >= greatest(coalesce(max_claims, 3), 1)
               and (job_types is null or coalesce(g.job_type, '') = any (job_types))
               for update skip locked
        )
        update public.generation_jobs g
           set status = 'failed',
               error = 'The job was interrupted on its worker too many times.',
               lease_expires_at = null,
               finished_at = now()
          from stuck
         where g.id = stuck.id
        returning g.id
    loop
        perform public.refund_generation_job(given_up);
    end loop;

    -- A job canceled while its worker was gone: nobody else gives its charge back.
    for given_up in
        with orphaned as (
            select g.id
              from public.generation_jobs g
             where g.status = 'canceled' and g.lease_expires_at is not null and g.lease_expires_at < now()
               and g.publishing_at is null
               and (job_types is null or coalesce(g.job_type, '') = any (job_types))
               for update skip locked
        )
        update public.generation_jobs g
           set lease_expires_at = null
          from orphaned
         where g.id = orphaned.id
        returning g.id
    loop
        perform public.refund_generation_job(given_up);
    end loop;

    -- The oldest of the two candidates; each arm locks the row it finds (another worker's
    -- locked row is passed over), and the one not taken is let go with this transaction.
    with queued as (
        select g.id, g.created_at
          from public.generation_jobs g
         where g.status = 'queued'
           and (job_types is null or coalesce(g.job_type, '') = any (job_types))
         order by g.created_at, g.id
         limit 1
           for update skip locked
    ), lapsed as (
        select g.id, g.created_at
          from public.generation_jobs g
         where g.status = 'running'
           and coalesce(g.lease_expires_at, g.claimed_at + lease, g.updated_at + lease) < now()
           and (job_types is null or coalesce(g.job_type, '') = any (job_types))
         order by g.created_at, g.id
         limit 1
           for update skip locked
    )
    select c.id into next_id
      from (select * from queued union all select * from lapsed) c
     order by c.created_at, c.id
     limit 1;
    if next_id is null then
        return;
    end if;

    return query
    update public.generation_jobs g
       set status = 'running', claimed_by = claim_generation_job.worker_id, claimed_at = now(),
           lease_expires_at = now() + lease, claim_count = g.claim_count + 1,
           progress = null, error = null
     where g.id = next_id
    returning g.*;
end
$$;
