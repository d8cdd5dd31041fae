-- A claimed job is leased to its worker: the worker renews the lease while it works, and a job
-- whose lease ran out (its worker was killed or lost its database) goes to the next worker that
-- claims, in the same locked claim. Writes of a worker that lost its lease are refused, so the
-- job is never worked on by two workers at once. A job that outlives its workers too often is
-- failed instead of being claimed forever.

alter table public.generation_jobs
    add column if not exists lease_expires_at timestamptz,
    add column if not exists claim_count integer not null default 0;

create or replace function private.new_job_defaults() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user in ('anon', 'authenticated') then
        if new.job_type is distinct from 'latency_check' or new.status is distinct from 'completed' then
            new.status := 'queued';
        end if;
        new.progress := null;
        new.error := null;
        new.result_deck_id := null;
        new.claimed_by := null;
        new.claimed_at := null;
        new.lease_expires_at := null;
        new.claim_count := 0;
        new.finished_at := case when new.status = 'completed' then now() end;
    end if;
    return new;
end
$$;

drop function if exists public.claim_generation_job(text, text[]);
drop function if exists public.update_generation_job_progress(text, jsonb);
drop function if exists public.finish_generation_job(text, text, text, text);

-- Takes the oldest queued job, or the oldest running job whose lease ran out (optionally of the
-- given job types; '' stands for jobs without a type), marks it running for `worker_id` and
-- leases it for `lease_seconds`. Concurrent workers skip rows another worker holds, so each job
-- is claimed once. A running job whose lease ran out after `max_claims` claims is failed (and
-- its charge given back) rather than claimed again, and a job canceled after its worker was gone
-- gets its charge back. Answers no row when nothing is claimable.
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
begin
    for given_up in
        with stuck as (
            select g.id
              from public.generation_jobs g
             where g.status = 'running'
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
             where g.status = 'canceled' and g.lease_expires_at < now()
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

    return query
    with next_job as (
        select g.id
          from public.generation_jobs g
         where (g.status = 'queued'
                or (g.status = 'running'
                    and coalesce(g.lease_expires_at, g.claimed_at + lease, g.updated_at + lease) < now()))
           and (job_types is null or coalesce(g.job_type, '') = any (job_types))
         order by g.created_at, g.id
         limit 1
           for update skip locked
    )
    update public.generation_jobs g
       set status = 'running', claimed_by = claim_generation_job.worker_id, claimed_at = now(),
           lease_expires_at = now() + lease, claim_count = g.claim_count + 1,
           progress = null, error = null
      from next_job
     where g.id = next_job.id
    returning g.*;
end
$$;

-- The worker working a job renews its lease. False when the job is no longer running for this
-- worker (canceled, finished, or taken over after the lease ran out): the worker stops working it.
create or replace function public.renew_generation_job_lease(job_id text, worker_id text, lease_seconds integer default 300)
returns boolean
language sql volatile
set search_path = pg_catalog
as $$
    with renewed as (
        update public.generation_jobs g
           set lease_expires_at = now() + make_interval(secs => greatest(coalesce(lease_seconds, 300), 1))
         where g.id = renew_generation_job_lease.job_id and g.status = 'running'
           and g.claimed_by is not distinct from renew_generation_job_lease.worker_id
        returning 1
    )
    select exists (select 1 from renewed)
$$;

-- Progress of a running job. False when the job is no longer running (canceled, or finished
-- elsewhere) or, with a worker named, no longer that worker's: the worker then stops working it.
create or replace function public.update_generation_job_progress(job_id text, progress jsonb, worker_id text default null)
returns boolean
language sql volatile
set search_path = pg_catalog
as $$
    with changed as (
        update public.generation_jobs g
           set progress = update_generation_job_progress.progress
         where g.id = update_generation_job_progress.job_id and g.status = 'running'
           and (update_generation_job_progress.worker_id is null
                or g.claimed_by = update_generation_job_progress.worker_id)
        returning 1
    )
    select exists (select 1 from changed)
$$;

-- Ends a running job as completed or failed. False when it was not running (or, with a worker
-- named, not that worker's).
create or replace function public.finish_generation_job(job_id text, status text, error text default null,
                                                        result_deck_id text default null, worker_id text default null)
returns boolean
language plpgsql volatile
set search_path = pg_catalog
as $$
declare
    done boolean;
begin
    if status is null or status not in ('completed', 'failed') then
        raise exception 'A job finishes as completed or failed, not "%".', status using errcode = '22023';
    end if;
    update public.generation_jobs g
       set status = finish_generation_job.status,
           error = finish_generation_job.error,
           result_deck_id = coalesce(finish_generation_job.result_deck_id, g.result_deck_id),
           lease_expires_at = null,
           finished_at = now()
     where g.id = finish_generation_job.job_id and g.status = 'running'
       and (finish_generation_job.worker_id is null or g.claimed_by = finish_generation_job.worker_id);
    get diagnostics done = row_count;
    return done;
end
$$;

-- A job that gave its charge back (its worker failed it, then the job was taken up again) is
-- charged anew; any other repeated call answers the first charge again.
create or replace function public.charge_generation_job(job_id text)
returns jsonb
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    j public.generation_jobs;
    c private.generation_job_charges;
    tokens bigint;
    cost numeric;
    spent jsonb;
begin
    select * into j from public.generation_jobs g where g.id = charge_generation_job.job_id for update;
    if not found then
        return null;
    end if;
    select * into c from private.generation_job_charges x where x.job_id = j.id;
    if found and not c.refunded then
        return jsonb_build_object('charged', true, 'tokens_deducted', c.tokens, 'repeated', true);
    end if;
    tokens := greatest(coalesce(private.meta_integer(j.request -> 'token_batches'), 0), 0);
    cost := greatest(coalesce(private.meta_number(j.request -> 'estimated_cost_usd'), 0), 0);
    if tokens < 1 then
        return jsonb_build_object('charged', true, 'tokens_deducted', 0);
    end if;
    spent := public.spend_generation_tokens(tokens, round(cost, 4), j.user_id);
    if spent is null then
        return jsonb_build_object('charged', false, 'available', 0, 'balance_tokens', null, 'tokens_deducted', 0);
    end if;
    if (spent ->> 'charged')::boolean then
        insert into private.generation_job_charges as x (job_id, user_id, tokens, cost_usd)
        values (j.id, j.user_id, (spent ->> 'tokens_deducted')::bigint, round(cost, 4))
        on conflict on constraint generation_job_charges_pkey do update
           set tokens = excluded.tokens, cost_usd = excluded.cost_usd, refunded = false, created_at = now();
    end if;
    return spent;
end
$$;

-- A deck the worker published gets its preview image queued for the user it was made for, as a
-- client's upload queues it: only when the deck has no preview yet and no preview job of the
-- deck is queued or running, so repeated publishing never stacks preview jobs. Answers the new
-- job's id, or null when none was needed.
create or replace function public.queue_deck_preview(deck_id text, for_user text)
returns text
language plpgsql volatile
set search_path = pg_catalog
as $$
declare
    queued text;
begin
    if deck_id is null or btrim(deck_id) = '' or for_user is null or btrim(for_user) = '' then
        return null;
    end if;
    -- Two publishers of one deck decide one after the other.
    perform pg_advisory_xact_lock(hashtextextended('deck_preview:' || queue_deck_preview.deck_id, 0));
    if not exists (select 1 from public.decks d where d.id = queue_deck_preview.deck_id)
       or exists (select 1 from public.deck_previews p
                   where p.deck_id = queue_deck_preview.deck_id and btrim(coalesce(p.image_path, '')) <> '')
       or exists (select 1 from public.generation_jobs g
                   where g.deck_id = queue_deck_preview.deck_id and g.job_type = 'deck_preview'
                     and g.status in ('queued', 'running')) then
        return null;
    end if;
    insert into public.generation_jobs (user_id, request, deck_id, job_type)
    values (for_user, jsonb_build_object('deck_id', queue_deck_preview.deck_id), queue_deck_preview.deck_id, 'deck_preview')
    returning id into queued;
    return queued;
end
$$;

revoke all on function
    public.claim_generation_job(text, text[], integer, integer),
    public.renew_generation_job_lease(text, text, integer),
    public.update_generation_job_progress(text, jsonb, text),
    public.finish_generation_job(text, text, text, text, text),
    public.charge_generation_job(text),
    public.queue_deck_preview(text, text)
from public;
grant execute on function
    public.claim_generation_job(text, text[], integer, integer),
    public.renew_generation_job_lease(text, text, integer),
    public.update_generation_job_progress(text, jsonb, text),
    public.finish_generation_job(text, text, text, text, text),
    public.charge_generation_job(text),
    public.queue_deck_preview(text, text)
to service_role;
