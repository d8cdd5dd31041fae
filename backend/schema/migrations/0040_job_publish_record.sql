-- A deck job that dies while it publishes must leave a state the next claim can finish:
--   * before writing, the worker records what it will write (the deck's id, whether the job makes
--     that deck, the ids of the cards it adds), together with the job's publishing mark;
--   * a job with a publishing mark, from whichever claim, can no longer be canceled, and its charge
--     is never given back while the mark stands: the mark is lifted only once what the job wrote
--     has been removed again;
--   * the lease sweep never fails a job that has a publishing mark: it is claimed again, however
--     often it was claimed before, so that a worker finishes the recorded publish (or removes it).

create table if not exists private.generation_job_publishes (
    job_id     text primary key references public.generation_jobs (id) on delete cascade,
    deck_id    text not null,
    new_deck   boolean not null,
    card_ids   text[] not null default '{}',
    created_at timestamptz not null default now()
);
revoke all on private.generation_job_publishes from public;

-- The worker is about to write the job's cards: marks the job and records what it writes. From
-- here the job ends completed and charged, or what it wrote is removed before the mark is lifted.
-- False when the job is no longer running for this worker (canceled just now): nothing may be
-- written then.
drop function if exists public.begin_generation_job_publish(text, text);
create or replace function public.begin_generation_job_publish(job_id text, worker_id text, deck_id text, new_deck boolean,
                                                               card_ids text[])
returns boolean
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
begin
    update public.generation_jobs g
       set publishing_at = now()
     where g.id = begin_generation_job_publish.job_id and g.status = 'running'
       and g.claimed_by is not distinct from begin_generation_job_publish.worker_id;
    if not found then
        return false;
    end if;
    insert into private.generation_job_publishes as p (job_id, deck_id, new_deck, card_ids)
    values (begin_generation_job_publish.job_id, begin_generation_job_publish.deck_id, begin_generation_job_publish.new_deck,
            coalesce(begin_generation_job_publish.card_ids, '{}'))
    on conflict on constraint generation_job_publishes_pkey do update
       set deck_id = excluded.deck_id, new_deck = excluded.new_deck, card_ids = excluded.card_ids, created_at = now();
    return true;
end
$$;

-- What the job wrote has been removed: the mark is lifted and the record goes. False when the
-- job is not running for this worker.
create or replace function public.end_generation_job_publish(job_id text, worker_id text)
returns boolean
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
begin
    update public.generation_jobs g
       set publishing_at = null
     where g.id = end_generation_job_publish.job_id and g.status = 'running'
       and g.claimed_by is not distinct from end_generation_job_publish.worker_id;
    if not found then
        return false;
    end if;
    delete from private.generation_job_publishes p where p.job_id = end_generation_job_publish.job_id;
    return true;
end
$$;

-- The publish a job with a publishing mark recorded, and how much of it is in place: whether its
-- deck exists and how many of its cards the deck holds. No row when the job has no mark.
create or replace function public.generation_job_publish(job_id text)
returns table (deck_id text, new_deck boolean, card_ids jsonb, deck_exists boolean, cards_present bigint)
language sql stable security definer
set search_path = pg_catalog
as $$
    select p.deck_id, p.new_deck, to_jsonb(p.card_ids),
           exists (select 1 from public.decks d where d.id = p.deck_id),
           (select count(*) from public.deck_cards c where c.deck_id = p.deck_id and c.card_id = any (p.card_ids))
      from private.generation_job_publishes p
      join public.generation_jobs g on g.id = p.job_id
     where p.job_id = generation_job_publish.job_id and g.publishing_at is not null
$$;

-- As before, but a job with a publishing mark is too late to cancel whichever claim set it.
create or replace function public.cancel_generation_job(job_id text)
returns jsonb
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    j public.generation_jobs;
begin
    select * into j from public.generation_jobs g where g.id = cancel_generation_job.job_id for update;
    if not found then
        return null;
    end if;
    if j.user_id is distinct from private.uid() and not private.is_owner()
       and coalesce(auth.role(), '') <> 'service_role' then
        return null;
    end if;
    if j.status = 'running' and j.publishing_at is not null then
        raise exception 'Too late to cancel: the job''s cards are already being published.' using errcode = 'P0001';
    end if;
    if j.status in ('queued', 'running') then
        update public.generation_jobs g
           set status = 'canceled', finished_at = now()
         where g.id = j.id
        returning * into j;
    end if;
    return to_jsonb(j);
end
$$;

-- As before, but nothing is given back while the job has a publishing mark: its cards may stand.
create or replace function public.refund_generation_job(job_id text)
returns bigint
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    c private.generation_job_charges;
begin
    if exists (select 1 from public.generation_jobs g
                where g.id = refund_generation_job.job_id and g.publishing_at is not null) then
        return 0;
    end if;
    update private.generation_job_charges x
       set refunded = true
     where x.job_id = refund_generation_job.job_id and not x.refunded
    returning * into c;
    if not found then
        return 0;
    end if;
    perform private.give_back_tokens(c.user_id, c.tokens, c.cost_usd);
    return c.tokens;
end
$$;

-- As before, but a job with a publishing mark is never given up: it is claimed again whatever its
-- claim count, so the recorded publish is finished or removed by the next worker.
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
             where g.status = 'canceled' and g.lease_expires_at < now() and g.publishing_at is null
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

revoke all on function
    public.begin_generation_job_publish(text, text, text, boolean, text[]),
    public.end_generation_job_publish(text, text),
    public.generation_job_publish(text)
from public;
grant execute on function
    public.begin_generation_job_publish(text, text, text, boolean, text[]),
    public.end_generation_job_publish(text, text),
    public.generation_job_publish(text)
to service_role;
