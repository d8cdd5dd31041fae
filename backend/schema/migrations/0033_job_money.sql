-- Money moves with the work, and the limits the application keeps hold on the server too:
--   * a job that has started writing its cards can no longer be canceled: its cards stay and so
--     does its charge (a cancel before that point gets the charge back, as before);
--   * a forced preview is the owners' (the catalogue's owner action sends it), and a learner
--     queues no preview of a deck while one is queued or running;
--   * a job of someone who is not an owner asks for no more cards than the application asks for;
--   * the owner role is read as the application reads it (trimmed, any case), everywhere;
--   * "Disable cloud backend" keeps learners' generations local, not an owner's explicit run.

-- The role identifier of the stored application metadata, read as the application reads it:
-- trimmed of every kind of white space, in any case.
create or replace function private.role_identifier(app_meta jsonb) returns text
language sql immutable
set search_path = pg_catalog
as $$
    select case lower(private.job_text_trimmed(coalesce(app_meta ->> 'role', '')))
               when 'owner' then 'owner'
               when 'admin' then 'owner'
               when 'subscriber' then 'subscriber'
               when 'pro' then 'subscriber'
               when 'paid' then 'subscriber'
               when 'undercover-boss' then 'undercoverBoss'
               when 'undercoverboss' then 'undercoverBoss'
               when 'undercover' then 'undercoverBoss'
               else 'free'
           end
$$;

-- The policies' owner check: the same reading of the stored role the request carries. The usual
-- spellings are decided without the trimming, which the policies would otherwise pay per row.
create or replace function private.is_owner() returns boolean
language sql stable
set search_path = pg_catalog
as $$
    select case coalesce(auth.jwt() -> 'app_metadata' ->> 'role', '')
               when 'owner' then true
               when 'admin' then true
               when 'free' then false
               when '' then false
               else private.role_identifier(auth.jwt() -> 'app_metadata') = 'owner'
           end
$$;

-- The policies run as the caller, and the functions' owner check as the auth schema's owner.
grant execute on function private.role_identifier(jsonb), private.job_text_trimmed(text)
    to anon, authenticated, service_role, auth_admin;

-- An owner may always run on the backend (the console queues explicit runs); the switches of the
-- settings row decide for everyone else.
create or replace function private.backend_generation_allowed(uid text) returns boolean
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    s public.app_settings;
begin
    if private.user_is_owner(uid) then
        return true;
    end if;
    select * into s from public.app_settings a where a.id = 1;
    if coalesce(s.backend_generation_disabled, false) then
        return false;
    end if;
    if coalesce(s.force_backend_generation, false) then
        return true;
    end if;
    if exists (select 1 from auth.users u
                where u.id::text = backend_generation_allowed.uid
                  and private.meta_flag(u.raw_app_meta_data -> 'allow_backend_generation')) then
        return true;
    end if;
    return coalesce(s.allow_user_backend_generation, false);
end
$$;

-- A whole number of a request as the worker reads it: an integer, a number truncated toward
-- zero, or integer text with white space around it; null otherwise.
create or replace function private.job_integer(value jsonb) returns numeric
language sql immutable
set search_path = pg_catalog
as $$
    select case jsonb_typeof(value)
               when 'number' then trunc((value #>> '{}')::numeric)
               when 'string' then case when private.job_text_trimmed(value #>> '{}') ~ '^[+-]?[0-9]+$'
                                       then private.job_text_trimmed(value #>> '{}')::numeric end
           end
$$;

-- Why a job of `uid` asking for `cards` new cards may not run; null when it may. `batch_grid` is
-- the grid side when the pictures are drawn in grids (null otherwise). The application asks for
-- 1 to 25 cards, or up to ten grids in batch mode, or the configured default count; owners are
-- not bounded (the console's expansions are not).
create or replace function private.job_size_refusal(uid text, cards numeric, batch_grid numeric)
returns text
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    usual integer;
    most numeric;
begin
    if cards is null or private.user_is_owner(uid) then
        return null;
    end if;
    select a.generator_card_count_default into usual from public.app_settings a where a.id = 1;
    most := case when batch_grid is null then 25
                 else power(least(greatest(batch_grid, 2), 10), 2) * 10 end;
    most := greatest(most, coalesce(usual, 0));
    if cards > most then
        return format('This job asks for too many cards (at most %s at a time).', most::bigint);
    end if;
    return null;
end
$$;

-- The worker's check of the exact number of cards it is about to make for a job.
create or replace function public.generation_job_size_refusal(job_id text, cards bigint, batch_grid integer)
returns text
language sql stable security definer
set search_path = pg_catalog
as $$
    select private.job_size_refusal(g.user_id, generation_job_size_refusal.cards, generation_job_size_refusal.batch_grid)
      from public.generation_jobs g
     where g.id = generation_job_size_refusal.job_id
$$;

-- As before, with forced previews for owners only and the size of a generation or expansion
-- bounded. The worker checks the exact count again once it knows it (an expansion to a target
-- total depends on the deck).
create or replace function private.job_refusal(uid text, job_type text, request jsonb, deck_id text)
returns text
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    req jsonb := case when jsonb_typeof(request) = 'object' then request else '{}'::jsonb end;
    raw_deck jsonb := req -> 'deck_id';
    row_deck text := nullif(deck_id, '');
    req_deck text;
    target text;
    kind text := coalesce(job_type, '');
    cards numeric;
    grid numeric;
    usual_grid integer;
begin
    if kind = 'latency_check' then
        return null;
    end if;
    if uid is null or btrim(uid) = '' then
        return 'Sign in to queue generation jobs.';
    end if;
    if kind in ('domain_backfill', 'grammar_audit', 'master_category_sync', 'master_domain_apply',
                'master_language_backfill', 'master_language_regenerate') then
        if private.user_is_owner(uid) then
            return null;
        end if;
        return format('Only owners can run %s jobs.', kind);
    end if;
    if kind not in ('', 'deck_preview') then
        if private.user_is_owner(uid) then
            return null;
        end if;
        return 'This kind of job is not available.';
    end if;

    -- The deck the request names, read as the worker reads it.
    if raw_deck is not null and jsonb_typeof(raw_deck) <> 'null' then
        if jsonb_typeof(raw_deck) <> 'string' then
            return 'The job''s deck id must be text.';
        end if;
        req_deck := nullif(private.job_text_trimmed(raw_deck #>> '{}'), '');
        if req_deck is not null and req_deck <> raw_deck #>> '{}' then
            return 'The job''s deck id must be text.';
        end if;
    end if;
    if req_deck is not null and row_deck is not null and req_deck <> row_deck then
        return 'The job names two different decks.';
    end if;
    target := coalesce(req_deck, row_deck);

    if kind = 'deck_preview' then
        if target is null then
            return 'The job names no deck.';
        end if;
        -- Only the catalogue's owner action replaces a preview that exists.
        if private.job_flag(req -> 'force') then
            if not private.user_is_owner(uid) then
                return 'Only owners can replace a deck''s preview.';
            end if;
        elsif not private.user_can_read_deck(uid, target) then
            return 'Deck not found.';
        end if;
        return null;
    end if;

    -- Deck generation, or an expansion of the deck named.
    if not private.backend_generation_allowed(uid) then
        return 'Backend generation is not enabled for this account.';
    end if;
    if target is not null or req ? 'add_cards' or req ? 'target_total' then
        if target is null then
            return 'The job names no deck.';
        end if;
        if not private.user_can_edit_deck(uid, target) then
            return 'Only the deck''s owner can add cards to it.';
        end if;
        -- The new cards as the worker counts them: "add_cards", else what a target total lacks
        -- (left to the worker, which knows the deck), else "card_count".
        cards := private.job_integer(req -> 'add_cards');
        if cards is null or cards <= 0 then
            cards := case when private.job_integer(req -> 'target_total') is null
                          then private.job_integer(req -> 'card_count') end;
        end if;
    else
        cards := private.job_integer(req -> 'card_count');
    end if;
    if private.job_flag(req -> 'batch_image_mode') and private.job_flag(req -> 'generate_images') then
        select a.generator_batch_grid_default into usual_grid from public.app_settings a where a.id = 1;
        grid := coalesce(private.job_integer(req -> 'batch_grid_size'), usual_grid, 5);
    end if;
    return private.job_size_refusal(uid, cards, grid);
end
$$;

-- Whether a preview job of the deck is queued or running, whoever queued it.
create or replace function private.deck_preview_open(deck text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select exists (select 1 from public.generation_jobs g
                    where g.job_type = 'deck_preview' and g.status in ('queued', 'running')
                      and (g.deck_id = deck_preview_open.deck
                           or private.job_text_trimmed(coalesce(g.request ->> 'deck_id', '')) = deck_preview_open.deck))
$$;

-- When the worker started writing a job's cards (in its current claim): from then on the job can
-- no longer be canceled.
alter table public.generation_jobs add column if not exists publishing_at timestamptz;

-- A client's insert: refused with the reason when the caller may not run the job. A learner's
-- preview job is refused while another of the same deck is open (two of them queuing at once
-- wait for each other, as the worker's own queuing does); the owners' console queues on purpose.
create or replace function private.check_job_rights() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    why text;
    deck text;
begin
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    new.publishing_at := null;
    why := private.job_refusal(private.uid(), new.job_type, new.request, new.deck_id);
    if why is not null then
        raise exception '%', why using errcode = '42501';
    end if;
    if coalesce(new.job_type, '') = 'deck_preview' and not private.is_owner() then
        deck := coalesce(nullif(private.job_text_trimmed(coalesce(
                             case when jsonb_typeof(new.request) = 'object' then new.request ->> 'deck_id' end, '')), ''),
                         nullif(new.deck_id, ''));
        if deck is not null then
            perform pg_advisory_xact_lock(hashtextextended('deck_preview:' || deck, 0));
            if private.deck_preview_open(deck) then
                raise exception 'A preview of this deck is already queued.' using errcode = '23505';
            end if;
        end if;
    end if;
    return new;
end
$$;

-- The worker is about to write the job's cards: from here the job ends completed and charged (or
-- its written cards are removed before its charge goes back). False when the job is no longer
-- running for this worker (canceled just now): nothing is written then.
create or replace function public.begin_generation_job_publish(job_id text, worker_id text)
returns boolean
language sql volatile
set search_path = pg_catalog
as $$
    with marked as (
        update public.generation_jobs g
           set publishing_at = now()
         where g.id = begin_generation_job_publish.job_id and g.status = 'running'
           and g.claimed_by is not distinct from begin_generation_job_publish.worker_id
        returning 1
    )
    select exists (select 1 from marked)
$$;

-- Cancels a queued or running job of the caller (any job for owners) and answers the job row as
-- a JSON object; null when the job does not exist or is not the caller's. Finished jobs are
-- answered unchanged. A job whose cards are being written is too late to cancel: the refusal
-- says so and the job goes on to its end.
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
    if j.status = 'running' and j.publishing_at is not null and j.claimed_at is not null
       and j.publishing_at >= j.claimed_at then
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

-- The settings row as the application reads it, for the auth service's pricing of a first balance.
create or replace function private.app_settings_row() returns jsonb
language sql stable security definer
set search_path = pg_catalog
as $$
    select to_jsonb(a) from public.app_settings a where a.id = 1
$$;

revoke all on function
    private.job_integer(jsonb), private.job_size_refusal(text, numeric, numeric),
    public.generation_job_size_refusal(text, bigint, integer),
    private.deck_preview_open(text), public.begin_generation_job_publish(text, text),
    private.app_settings_row()
from public;
grant execute on function private.job_integer(jsonb), private.deck_preview_open(text)
    to anon, authenticated, service_role;
grant execute on function public.generation_job_size_refusal(text, bigint, integer),
    public.begin_generation_job_publish(text, text)
    to service_role;
grant execute on function private.app_settings_row() to auth_admin;
