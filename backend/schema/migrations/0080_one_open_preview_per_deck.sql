-- A deck has at most one open (queued or running) preview job, whoever queues it: a preview is a
-- paid picture, and a screen that asks for a missing one as its tiles are built must not queue it
-- again for every tile, page or client. Only learners' inserts were checked; an owner's were not,
-- and nothing held for the service role.
--
-- The deck a preview job draws is the one the worker reads: the request's "deck_id" when it is not
-- blank, else the row's deck_id. A unique index over it among the open preview jobs is the
-- guarantee; a check before the insert answers a second job for every role with the error the
-- learners' check gave (23505, "already queued"), which clients take as queued.

-- Executable by every role (the schema's default is none): the index below evaluates it for
-- whoever writes a job row, and it reads nothing but its arguments.
create or replace function private.preview_job_deck(request jsonb, deck_id text)
returns text
language sql immutable
set search_path = pg_catalog
as $$
    select coalesce(nullif(private.job_text_trimmed(case when jsonb_typeof(request) = 'object' then request ->> 'deck_id' end), ''),
                    nullif(deck_id, ''))
$$;

-- Open preview jobs that repeat a deck already: the oldest stays (a running one before any queued
-- one), the others are cancelled with whatever they were charged given back.
do $$
declare
    extra record;
begin
    for extra in
        select r.id
          from (select g.id,
                       row_number() over (partition by private.preview_job_deck(g.request, g.deck_id)
                                          order by (g.status = 'running') desc, g.created_at, g.id) as n
                  from public.generation_jobs g
                 where g.job_type = 'deck_preview' and g.status in ('queued', 'running')
                   and private.preview_job_deck(g.request, g.deck_id) is not null) r
         where r.n > 1
    loop
        update public.generation_jobs g
           set status = 'canceled', error = 'A preview of this deck was already queued.', finished_at = now()
         where g.id = extra.id;
        perform public.refund_generation_job(extra.id);
    end loop;
end
$$;

create unique index generation_jobs_one_open_preview
    on public.generation_jobs (private.preview_job_deck(request, deck_id))
    where job_type = 'deck_preview' and status in ('queued', 'running');

-- The rights check without its preview check for learners, which the trigger below makes for all.
create or replace function private.check_job_rights()
returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    why text;
begin
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    new.publishing_at := null;
    why := private.job_refusal(private.uid(), new.job_type, new.request, new.deck_id);
    if why is not null then
        raise exception '%', why using errcode = '42501';
    end if;
    return new;
end
$$;

-- Runs for every role: the service's own inserts (queue_deck_preview) take the same lock and look
-- first, so for them the check never fires.
create or replace function private.check_open_preview()
returns trigger
language plpgsql security definer
set search_path = pg_catalog
as $$
declare
    deck text;
begin
    if new.job_type is distinct from 'deck_preview' or new.status not in ('queued', 'running') then
        return new;
    end if;
    deck := private.preview_job_deck(new.request, new.deck_id);
    if deck is null then
        return new;
    end if;
    perform pg_advisory_xact_lock(hashtextextended('deck_preview:' || deck, 0));
    if exists (select 1 from public.generation_jobs g
                where g.job_type = 'deck_preview' and g.status in ('queued', 'running')
                  and private.preview_job_deck(g.request, g.deck_id) = deck) then
        raise exception 'A preview of this deck is already queued.' using errcode = '23505';
    end if;
    return new;
end
$$;

revoke all on function private.check_open_preview() from public;

-- Named to fire right after generation_jobs_rights (triggers of one event fire in name order), where
-- the learners' check was: a caller without the right hears that first.
create trigger generation_jobs_rights_once
    before insert on public.generation_jobs
    for each row execute function private.check_open_preview();
