-- Who may queue which generation job, decided on the server. A client's insert is refused
-- (errcode 42501, with a one-line text the client shows) when the caller may not run the job:
-- the maintenance kinds are the owners'; deck generation and expansion need backend generation
-- to be allowed for the caller; an expansion or a forced preview needs a deck the caller may
-- edit, a plain preview one the caller may read. "Owner" is the role stored with the account,
-- never a token's claim, so a demoted owner's old token counts for nothing. The worker asks the
-- same question again for the job's user right after claiming it (generation_job_refusal), so
-- rows written around the insert check are refused as well. The price of a job is the worker's
-- own estimate of the request; what the client wrote as "token_batches" is not read.

-- The role the account's stored application metadata gives; null for an unknown user.
create or replace function private.stored_role(uid text) returns text
language sql stable security definer
set search_path = pg_catalog
as $$
    select private.role_identifier(u.raw_app_meta_data) from auth.users u where u.id::text = stored_role.uid
$$;

create or replace function private.user_is_owner(uid text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select coalesce(private.stored_role(uid) = 'owner', false)
$$;

-- Whether deck generation may run on the backend for the user: the settings row's switches
-- first, then the stored owner role, then the account's own grant, then the setting for all.
create or replace function private.backend_generation_allowed(uid text) returns boolean
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    s public.app_settings;
begin
    select * into s from public.app_settings a where a.id = 1;
    if coalesce(s.backend_generation_disabled, false) then
        return false;
    end if;
    if coalesce(s.force_backend_generation, false) then
        return true;
    end if;
    if private.user_is_owner(uid) then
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

-- Deck access of a named user, as the deck policies decide it for the caller.
create or replace function private.user_can_edit_deck(uid text, deck_id text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select private.user_is_owner(uid)
        or exists (select 1 from public.decks d
                    where d.id = user_can_edit_deck.deck_id
                      and coalesce(nullif(d.owner_id, ''), d.user_id) = user_can_edit_deck.uid)
$$;

create or replace function private.user_can_read_deck(uid text, deck_id text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select private.user_is_owner(uid)
        or exists (select 1 from public.decks d
                    where d.id = user_can_read_deck.deck_id
                      and (d.visibility in ('public', 'curated')
                           or coalesce(nullif(d.owner_id, ''), d.user_id) = user_can_read_deck.uid))
        or exists (select 1 from public.deck_shares s
                    where s.deck_id = user_can_read_deck.deck_id and s.user_id = user_can_read_deck.uid)
$$;

-- The worker reads request values as the client's JSON readers do: texts trimmed of every kind
-- of white space (not only blanks), flags as true, a non-zero number or "true", "1", "yes".
-- The rights are decided on the same reading, so no value means one deck here and another there.
create or replace function private.job_text_trimmed(value text) returns text
language sql immutable
set search_path = pg_catalog
as $$
    select regexp_replace(value,
        '^[\t\n\u000b\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|'
        '[\t\n\u000b\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$', '', 'g')
$$;

create or replace function private.job_flag(value jsonb) returns boolean
language sql immutable
set search_path = pg_catalog
as $$
    select case jsonb_typeof(value)
               when 'boolean' then (value #>> '{}')::boolean
               when 'number' then (value #>> '{}')::numeric <> 0
               when 'string' then lower(private.job_text_trimmed(value #>> '{}')) in ('true', '1', 'yes')
               else false
           end
$$;

-- Why `uid` may not run a job of `job_type` with `request` and the row's `deck_id`; null when
-- the job is allowed.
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
        if private.job_flag(req -> 'force') then
            if not private.user_can_edit_deck(uid, target) then
                return 'Only the deck''s owner can replace its preview.';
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
    end if;
    return null;
end
$$;

-- A signed-in client's insert: refused with the reason when the caller may not run the job.
-- The service role (the worker queuing previews of the decks it published) is not checked here;
-- the worker checks every job it claims.
create or replace function private.check_job_rights() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    why text;
begin
    if current_user in ('anon', 'authenticated') then
        why := private.job_refusal(private.uid(), new.job_type, new.request, new.deck_id);
        if why is not null then
            raise exception '%', why using errcode = '42501';
        end if;
    end if;
    return new;
end
$$;
drop trigger if exists generation_jobs_rights on public.generation_jobs;
create trigger generation_jobs_rights before insert on public.generation_jobs
    for each row execute function private.check_job_rights();

-- The worker's check of a claimed job: why its user may not run it, or null when allowed.
create or replace function public.generation_job_refusal(job_id text)
returns text
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    j public.generation_jobs;
begin
    select * into j from public.generation_jobs g where g.id = generation_job_refusal.job_id;
    if not found then
        return 'The job no longer exists.';
    end if;
    return private.job_refusal(j.user_id, j.job_type, j.request, j.deck_id);
end
$$;

-- Charges a job to the user who queued it, once, at the price the worker worked out from the
-- request: `tokens` off a limited balance and `cost_usd` onto the spend, through the same spend
-- as every charge. A job that gave its charge back (its worker failed it, then the job was taken
-- up again) is charged anew; any other repeated call answers the first charge again.
drop function if exists public.charge_generation_job(text);
create or replace function public.charge_generation_job(job_id text, tokens bigint, cost_usd numeric)
returns jsonb
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    j public.generation_jobs;
    c private.generation_job_charges;
    cost numeric;
    spent jsonb;
begin
    if tokens is null or tokens < 0 then
        raise exception 'tokens must be 0 or more.' using errcode = '22023';
    end if;
    if cost_usd is null or cost_usd < 0 or cost_usd = 'NaN'::numeric then
        raise exception 'cost_usd must be 0 or more.' using errcode = '22023';
    end if;
    select * into j from public.generation_jobs g where g.id = charge_generation_job.job_id for update;
    if not found then
        return null;
    end if;
    select * into c from private.generation_job_charges x where x.job_id = j.id;
    if found and not c.refunded then
        return jsonb_build_object('charged', true, 'tokens_deducted', c.tokens, 'repeated', true);
    end if;
    cost := round(cost_usd, 4);
    if tokens < 1 then
        return jsonb_build_object('charged', true, 'tokens_deducted', 0);
    end if;
    spent := public.spend_generation_tokens(tokens, cost, j.user_id);
    if spent is null then
        return jsonb_build_object('charged', false, 'available', 0, 'balance_tokens', null, 'tokens_deducted', 0);
    end if;
    if (spent ->> 'charged')::boolean then
        insert into private.generation_job_charges as x (job_id, user_id, tokens, cost_usd)
        values (j.id, j.user_id, (spent ->> 'tokens_deducted')::bigint, cost)
        on conflict on constraint generation_job_charges_pkey do update
           set tokens = excluded.tokens, cost_usd = excluded.cost_usd, refunded = false, created_at = now();
    end if;
    return spent;
end
$$;

revoke all on function
    private.stored_role(text), private.user_is_owner(text), private.backend_generation_allowed(text),
    private.user_can_edit_deck(text, text), private.user_can_read_deck(text, text),
    private.job_text_trimmed(text), private.job_flag(jsonb),
    private.job_refusal(text, text, jsonb, text), private.check_job_rights(),
    public.generation_job_refusal(text),
    public.charge_generation_job(text, bigint, numeric)
from public;
-- The insert check runs as the inserting client.
grant execute on function private.job_refusal(text, text, jsonb, text) to anon, authenticated, service_role;
grant execute on function public.generation_job_refusal(text), public.charge_generation_job(text, bigint, numeric)
    to service_role;
