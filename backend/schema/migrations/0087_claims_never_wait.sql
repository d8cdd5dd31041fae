-- A claim never waits on a lock. Besides the job's row (skipped when locked, as before), a claim
-- takes the job's claim row, which a write made under the former claim share-locks until its
-- transaction ends: one stalled backend of the gateway held it, and every worker's claim of the
-- queue waited behind it. Now a job whose claim row is held is passed over for the next one.

-- Locks the job's claim row for the claim being made, without waiting: false when another
-- transaction holds it (a write under the former claim still in flight). True as well when the
-- job has no claim row yet.
create or replace function private.take_job_claim_row(job_id text) returns boolean
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
begin
    perform 1 from private.generation_job_claims c where c.job_id = take_job_claim_row.job_id for update nowait;
    return true;
exception when lock_not_available then
    return false;
end
$$;
revoke all on function private.take_job_claim_row(text) from public;
grant execute on function private.take_job_claim_row(text) to service_role;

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
    passed text[] := '{}';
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
    -- locked row is passed over), and the one not taken is let go with this transaction. The
    -- job's claim row is taken without waiting too: while a write of the former claim still
    -- holds it (a stalled request of the gateway, a paused worker inside its transaction, each
    -- bounded by its connection's time-outs), the job is passed over like a locked one and the
    -- next candidate is looked at, so no claim waits on another's lock.
    loop
        with queued as (
            select g.id, g.created_at
              from public.generation_jobs g
             where g.status = 'queued'
               and (job_types is null or coalesce(g.job_type, '') = any (job_types))
               and g.id <> all (passed)
             order by g.created_at, g.id
             limit 1
               for update skip locked
        ), lapsed as (
            select g.id, g.created_at
              from public.generation_jobs g
             where g.status = 'running'
               and coalesce(g.lease_expires_at, g.claimed_at + lease, g.updated_at + lease) < now()
               and (job_types is null or coalesce(g.job_type, '') = any (job_types))
               and g.id <> all (passed)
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
        exit when private.take_job_claim_row(next_id);
        passed := passed || next_id;
        if cardinality(passed) >= 20 then
            return;
        end if;
    end loop;

    -- From here the former claim's token is refused wherever it is checked; no write under it is
    -- in flight (this transaction holds the claim's row, which each such write holds until it ends).
    perform private.renew_job_claim_token(next_id);
    return query
    update public.generation_jobs g
       set status = 'running', claimed_by = claim_generation_job.worker_id, claimed_at = now(),
           lease_expires_at = now() + lease, claim_count = g.claim_count + 1,
           progress = null, error = null
     where g.id = next_id
    returning g.*;
end
$$;
