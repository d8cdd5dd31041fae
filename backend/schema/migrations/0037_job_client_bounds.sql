-- What one client may put into the job queue, bounded where it is stored. Every job row is sent
-- to the realtime subscribers of the queue, so a row's size is paid once per channel that hears
-- of it, and every row a client inserts is one change for the gateway to read and deliver.
--
-- Sizes: the application writes small requests (a deck generation is a few hundred bytes plus
-- the topic, focus and format rules typed in; an owner's domain mapping one pair of labels per
-- domain), so 64 KiB of request leaves far more room than any of them needs. The other texts a
-- client writes are identifiers.
--
-- Numbers: a learner queues one job per action (a generation, an expansion, one preview of a
-- deck at most every five minutes) and one latency probe per measurement, so 200 jobs in ten
-- minutes is never reached by the application; a bulk insert or a loop of probes is refused past
-- it. Owners' console runs (a preview backfill over the whole catalogue) queue on purpose and are
-- not counted. The server sets a job's times, so the count cannot be escaped by a back-dated row.

-- Why the signed-in user `uid` may not queue one more job now; null when they may. Holds the
-- user's lock until the transaction ends, so two bulk inserts at once cannot both pass; rows
-- inserted earlier in the same statement are counted.
create or replace function private.recent_jobs_refusal(uid text) returns text
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    max_recent_jobs constant integer := 200;
    recent integer;
begin
    if uid is null or private.user_is_owner(uid) then
        return null;
    end if;
    perform pg_advisory_xact_lock(hashtextextended('generation_jobs_recent:' || uid, 0));
    select count(*) into recent
      from (select 1 from public.generation_jobs g
             where g.user_id = recent_jobs_refusal.uid and g.created_at > now() - interval '10 minutes'
             limit max_recent_jobs) r;
    if recent >= max_recent_jobs then
        return format('Too many jobs queued recently (at most %s in 10 minutes); try again later.', max_recent_jobs);
    end if;
    return null;
end
$$;

create or replace function private.check_job_client_bounds() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    max_request_bytes constant integer := 65536;
    max_id_bytes constant integer := 256;
    why text;
begin
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    if octet_length(new.request::text) > max_request_bytes then
        raise exception 'The job''s request is too large (at most % bytes).', max_request_bytes using errcode = '54000';
    end if;
    if octet_length(new.deck_id) > max_id_bytes or octet_length(new.job_type) > max_id_bytes
       or octet_length(new.user_id) > max_id_bytes then
        raise exception 'The job''s ids are too long (at most % bytes each).', max_id_bytes using errcode = '54000';
    end if;
    new.created_at := now();
    new.updated_at := now();
    why := private.recent_jobs_refusal(private.uid());
    if why is not null then
        raise exception '%', why using errcode = 'PT429';
    end if;
    return new;
end
$$;

-- Fires before the other insert triggers (they run in name order), so an oversized request is
-- refused before anything reads it.
drop trigger if exists generation_jobs_client_bounds on public.generation_jobs;
create trigger generation_jobs_client_bounds before insert on public.generation_jobs
    for each row execute function private.check_job_client_bounds();

create index if not exists generation_jobs_user_created_idx on public.generation_jobs (user_id, created_at desc);

revoke all on function private.check_job_client_bounds(), private.recent_jobs_refusal(text) from public;
-- The insert check runs as the inserting client.
grant execute on function private.recent_jobs_refusal(text) to anon, authenticated;
