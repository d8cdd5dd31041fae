-- A banned account's work stops: its queued jobs are refused when a worker takes them up (as a
-- demoted owner's are), so nothing is charged, made or written with its rights.

create or replace function private.user_is_banned(uid text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select coalesce((select u.banned_until > now() from auth.users u where u.id = private.account_uuid(user_is_banned.uid)), false)
$$;
revoke all on function private.user_is_banned(text) from public;

create or replace function private.job_refusal(uid text, job_type text, request jsonb, deck_id text) returns text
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
    -- A ban stops the account's queued work as well: the worker asks this before it runs a job.
    if private.user_is_banned(uid) then
        return 'This account is banned.';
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
