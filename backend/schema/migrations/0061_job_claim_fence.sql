-- A worker may pause for any time (a stop signal, a swapped-out machine) and wake after its lease
-- ran out and another worker took its job over. Whatever it then writes must be refused, not
-- merely skipped by a worker that happens to notice. So every claim of a job gets a token of its
-- own, and each write of the job's output is made under it:
--   * a request to the gateway carries the token (the "X-Job-Claim" header); the check below runs
--     first in the request's transaction and holds a share lock on the claim's row until that
--     transaction ends, so a new claim of the job (which replaces the token) comes wholly before
--     the write, and is seen by the check, or wholly after it;
--   * the worker's own calls on the queue (progress, publishing mark, finish, preview) make the
--     same check in their transaction;
--   * the files a claim uploads are named with its token, and become part of the deck only
--     through the card rows that name them; cleaning up after an earlier claim removes only
--     such names that no card row uses.
-- The token lives apart from the job's row, which its user reads.

create table if not exists private.generation_job_claims (
    job_id text primary key references public.generation_jobs (id) on delete cascade,
    token  uuid not null unique
);
revoke all on private.generation_job_claims from public;

-- The claim the publish record was made under: its files carry that claim's token.
alter table private.generation_job_publishes add column if not exists claim_token uuid;

-- A fresh token for the job's new claim (made by claim_generation_job only).
create or replace function private.renew_job_claim_token(job_id text) returns uuid
language sql volatile security definer
set search_path = pg_catalog
as $$
    insert into private.generation_job_claims as c (job_id, token)
    values (renew_job_claim_token.job_id, gen_random_uuid())
    on conflict (job_id) do update set token = excluded.token
    returning c.token
$$;
revoke all on function private.renew_job_claim_token(text) from public;
grant execute on function private.renew_job_claim_token(text) to service_role;

-- True when `claim` is the token of the job's current claim and the job runs (or, unless
-- `running`, has ended under it: its charge is settled by the worker that held it). The claim's
-- row is then share-locked until the caller's transaction ends: a new claim of the job (which
-- replaces the token) waits for that transaction, and one that came first is seen here. The
-- job's own row is not locked, so a cancel never waits for a worker's write.
create or replace function private.job_claim_holds(claim text, running boolean default true) returns boolean
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    t uuid;
    j text;
begin
    if claim is null or claim !~ '^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$' then
        return false;
    end if;
    t := claim::uuid;
    -- Rechecked on the row as it stands once a claim that held it has committed.
    select c.job_id into j from private.generation_job_claims c where c.token = t for share;
    if j is null then
        return false;
    end if;
    return exists (select 1 from public.generation_jobs g where g.id = j and (g.status = 'running' or not running));
end
$$;
revoke all on function private.job_claim_holds(text, boolean) from public;
grant execute on function private.job_claim_holds(text, boolean) to service_role;

-- The gateway's check of a request that carries a claim: refused (HTTP 409) unless it holds.
create or replace function private.hold_job_claim(claim text) returns boolean
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
begin
    if not private.job_claim_holds(claim) then
        raise exception 'The job''s claim has passed to another worker; this write is refused.' using errcode = 'PT409';
    end if;
    return true;
end
$$;
revoke all on function private.hold_job_claim(text) from public;
grant execute on function private.hold_job_claim(text) to anon, authenticated, service_role;
-- The gateway calls it in the statement that opens the request's transaction, where the rights
-- of its login are checked (as for auth.request_claims).
grant usage on schema private to authenticator;
grant execute on function private.hold_job_claim(text) to authenticator;

-- The token of the job's current claim, for the worker that just claimed it.
-- Volatile: read after the claim in the same statement, it sees what the claim wrote.
create or replace function public.generation_job_claim_token(job_id text) returns text
language sql volatile security definer
set search_path = pg_catalog
as $$
    select c.token::text from private.generation_job_claims c where c.job_id = generation_job_claim_token.job_id
$$;
revoke all on function public.generation_job_claim_token(text) from public;
grant execute on function public.generation_job_claim_token(text) to service_role;

-- Of `names` (files of a deck's cards in either media bucket), removes those that no card row of
-- the deck names; the files themselves go once the gateway sweeps what rows stopped naming.
-- Made under the claim of the job that cleans up (the gateway's check); the names removed.
create or replace function public.remove_unnamed_card_files(deck_id text, names text[])
returns setof text
language sql volatile
set search_path = pg_catalog
as $$
    with used as (
        select c.image_path as name from public.deck_cards c
         where c.deck_id = remove_unnamed_card_files.deck_id and c.image_path is not null
        union
        select c.audio_path from public.deck_cards c
         where c.deck_id = remove_unnamed_card_files.deck_id and c.audio_path is not null
    ), unused as (
        select n.name from unnest(remove_unnamed_card_files.names) as n (name)
         where n.name like 'decks/' || private.like_escape(remove_unnamed_card_files.deck_id) || '/%'
        except
        select u.name from used u
    )
    delete from storage.objects o
     using unused u
     where o.name = u.name
    returning o.name
$$;
revoke all on function public.remove_unnamed_card_files(text, text[]) from public;
grant execute on function public.remove_unnamed_card_files(text, text[]) to service_role;

-- As before, and the publish records the token of the claim that began it.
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
    insert into private.generation_job_publishes as p (job_id, deck_id, new_deck, card_ids, claim_token)
    values (begin_generation_job_publish.job_id, begin_generation_job_publish.deck_id, begin_generation_job_publish.new_deck,
            coalesce(begin_generation_job_publish.card_ids, '{}'),
            (select c.token from private.generation_job_claims c where c.job_id = begin_generation_job_publish.job_id))
    on conflict on constraint generation_job_publishes_pkey do update
       set deck_id = excluded.deck_id, new_deck = excluded.new_deck, card_ids = excluded.card_ids,
           claim_token = excluded.claim_token, created_at = now();
    return true;
end
$$;

drop function if exists public.generation_job_publish(text);
create function public.generation_job_publish(job_id text)
returns table (deck_id text, new_deck boolean, card_ids jsonb, deck_exists boolean, cards_present bigint, claim_token text)
language sql stable security definer
set search_path = pg_catalog
as $$
    select p.deck_id, p.new_deck, to_jsonb(p.card_ids),
           exists (select 1 from public.decks d where d.id = p.deck_id),
           (select count(*) from public.deck_cards c where c.deck_id = p.deck_id and c.card_id = any (p.card_ids)),
           p.claim_token::text
      from private.generation_job_publishes p
      join public.generation_jobs g on g.id = p.job_id
     where p.job_id = generation_job_publish.job_id and g.publishing_at is not null
$$;
revoke all on function public.generation_job_publish(text) from public;
grant execute on function public.generation_job_publish(text) to service_role;

-- As before (0060), and every claim gets a new token.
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

    -- From here the former claim's token is refused wherever it is checked; a write still in
    -- flight under it (its statement bounded by its time-out) is waited for.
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
