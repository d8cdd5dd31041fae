-- Token charges made on the server. The balance ("balance_tokens") and the running spend
-- ("total_spend_usd") live in the user metadata; a charge reads and writes them in one
-- UPDATE of the user's row, so two application instances or two workers charging the same
-- user at once are serialised by the row lock and neither charge is lost or doubled.

-- The user-record readers of the client, for the two values a charge needs.
-- Integer: an integer, a number truncated toward zero, or integer text with blanks around it.
create or replace function private.meta_integer(value jsonb) returns bigint
language sql immutable
set search_path = pg_catalog
as $$
    select case jsonb_typeof(value)
               when 'number' then trunc((value #>> '{}')::numeric)::bigint
               when 'string' then case when btrim(value #>> '{}') ~ '^[+-]?[0-9]{1,18}$'
                                       then btrim(value #>> '{}')::bigint end
           end
$$;

-- Number: a number, or number text with blanks around it.
create or replace function private.meta_number(value jsonb) returns numeric
language sql immutable
set search_path = pg_catalog
as $$
    select case jsonb_typeof(value)
               when 'number' then (value #>> '{}')::numeric
               when 'string' then case when btrim(value #>> '{}') ~ '^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$'
                                       then btrim(value #>> '{}')::numeric end
           end
$$;

-- Boolean: true, a non-zero number, or "true", "1", "yes" in any case.
create or replace function private.meta_flag(value jsonb) returns boolean
language sql immutable
set search_path = pg_catalog
as $$
    select case jsonb_typeof(value)
               when 'boolean' then (value #>> '{}')::boolean
               when 'number' then (value #>> '{}')::numeric <> 0
               when 'string' then lower(btrim(value #>> '{}')) in ('true', '1', 'yes')
               else false
           end
$$;

-- The identifier of the role the application metadata gives (the client's role reader).
create or replace function private.role_identifier(app_meta jsonb) returns text
language sql immutable
set search_path = pg_catalog
as $$
    select case lower(btrim(coalesce(app_meta ->> 'role', '')))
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

-- Owners and subscribers spend without a balance, except an owner who has chosen to see the
-- application as a free user.
create or replace function private.spends_unlimited(app_meta jsonb, user_meta jsonb) returns boolean
language sql immutable
set search_path = pg_catalog
as $$
    select case private.role_identifier(app_meta)
               when 'subscriber' then true
               when 'owner' then not private.meta_flag(user_meta -> 'undercover_boss_mode')
               else false
           end
$$;

-- Charges `tokens` and `cost_usd` to a user: the balance goes down by `tokens` only when it
-- holds them (unlimited users keep theirs), the spend goes up by the cost (rounded to four
-- decimals), and a missing "role" in the user metadata is filled in from the account's role.
-- A signed-in caller charges itself; the service role names the user. A limited user without a
-- stored balance is not charged ("balance_tokens" null in the answer): the account is seeded
-- through the guarded metadata update first.
-- Answers {"charged", "available", "balance_tokens", "total_spend_usd", "tokens_deducted"};
-- null when the user does not exist.
create or replace function public.spend_generation_tokens(tokens bigint, cost_usd numeric default 0,
                                                          for_user text default null)
returns jsonb
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    target text;
    caller_role text := coalesce(auth.role(), '');
    row_meta jsonb;
    row_app jsonb;
    before_balance bigint;
    unlimited boolean;
begin
    if tokens is null or tokens < 0 then
        raise exception 'tokens must be 0 or more.' using errcode = '22023';
    end if;
    if cost_usd is null or cost_usd < 0 then
        raise exception 'cost_usd must be 0 or more.' using errcode = '22023';
    end if;
    if caller_role = 'service_role' then
        target := for_user;
    else
        target := private.uid();
        if target is null then
            raise exception 'Sign in to generate decks.' using errcode = '42501';
        end if;
        if for_user is not null and for_user <> target then
            raise exception 'Only the service role charges another user.' using errcode = '42501';
        end if;
    end if;
    if target is null then
        raise exception 'for_user is required.' using errcode = '22023';
    end if;

    -- One statement: the condition is evaluated on the row as it stands once locked, so a
    -- concurrent charge is seen before this one decides.
    update auth.users u
       set raw_user_meta_data = u.raw_user_meta_data
               || jsonb_build_object('total_spend_usd',
                      round(coalesce(private.meta_number(u.raw_user_meta_data -> 'total_spend_usd'), 0) + cost_usd, 4))
               || case when private.spends_unlimited(u.raw_app_meta_data, u.raw_user_meta_data) then '{}'::jsonb
                       else jsonb_build_object('balance_tokens',
                                private.meta_integer(u.raw_user_meta_data -> 'balance_tokens') - tokens)
                  end
               || case when coalesce(u.raw_user_meta_data -> 'role', 'null'::jsonb) = 'null'::jsonb
                       then jsonb_build_object('role', private.role_identifier(u.raw_app_meta_data))
                       else '{}'::jsonb
                  end,
           updated_at = now()
     where u.id::text = target
       and (private.spends_unlimited(u.raw_app_meta_data, u.raw_user_meta_data)
            or private.meta_integer(u.raw_user_meta_data -> 'balance_tokens') >= tokens)
    returning u.raw_user_meta_data, u.raw_app_meta_data into row_meta, row_app;

    if found then
        unlimited := private.spends_unlimited(row_app, row_meta);
        return jsonb_build_object(
            'charged', true,
            'available', private.meta_integer(row_meta -> 'balance_tokens'),
            'balance_tokens', private.meta_integer(row_meta -> 'balance_tokens'),
            'total_spend_usd', private.meta_number(row_meta -> 'total_spend_usd'),
            'tokens_deducted', case when unlimited then 0 else tokens end);
    end if;

    select u.raw_user_meta_data into row_meta from auth.users u where u.id::text = target;
    if not found then
        return null;
    end if;
    before_balance := private.meta_integer(row_meta -> 'balance_tokens');
    return jsonb_build_object(
        'charged', false,
        'available', before_balance,
        'balance_tokens', before_balance,
        'total_spend_usd', coalesce(private.meta_number(row_meta -> 'total_spend_usd'), 0),
        'tokens_deducted', 0);
end
$$;

-- What a backend job has charged, so a failed or canceled job gives back exactly that, once.
-- Kept out of the REST schema: only the two procedures below read and write it.
create table if not exists private.generation_job_charges (
    job_id     text primary key references public.generation_jobs (id) on delete cascade,
    user_id    text not null,
    tokens     bigint not null default 0,
    cost_usd   numeric not null default 0,
    refunded   boolean not null default false,
    created_at timestamptz not null default now()
);
revoke all on private.generation_job_charges from public, anon, authenticated, service_role;

-- Charges a job's "token_batches" and "estimated_cost_usd" to the user who queued it, once:
-- a second call answers the first charge again. Answers the spend's answer.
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
    select * into j from public.generation_jobs g where g.id = charge_generation_job.job_id;
    if not found then
        return null;
    end if;
    select * into c from private.generation_job_charges x where x.job_id = j.id;
    if found then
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
        insert into private.generation_job_charges (job_id, user_id, tokens, cost_usd)
        values (j.id, j.user_id, (spent ->> 'tokens_deducted')::bigint, round(cost, 4));
    end if;
    return spent;
end
$$;

-- Gives back what a job charged (tokens to a limited balance, the cost off the spend), once.
-- Answers the tokens given back.
create or replace function public.refund_generation_job(job_id text)
returns bigint
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    c private.generation_job_charges;
begin
    update private.generation_job_charges x
       set refunded = true
     where x.job_id = refund_generation_job.job_id and not x.refunded
    returning * into c;
    if not found then
        return 0;
    end if;
    update auth.users u
       set raw_user_meta_data = u.raw_user_meta_data
               || jsonb_build_object('total_spend_usd',
                      greatest(round(coalesce(private.meta_number(u.raw_user_meta_data -> 'total_spend_usd'), 0) - c.cost_usd, 4), 0))
               || case when c.tokens > 0 and private.meta_integer(u.raw_user_meta_data -> 'balance_tokens') is not null
                       then jsonb_build_object('balance_tokens',
                                private.meta_integer(u.raw_user_meta_data -> 'balance_tokens') + c.tokens)
                       else '{}'::jsonb
                  end,
           updated_at = now()
     where u.id::text = c.user_id;
    return c.tokens;
end
$$;

revoke all on function
    private.meta_integer(jsonb), private.meta_number(jsonb), private.meta_flag(jsonb),
    private.role_identifier(jsonb), private.spends_unlimited(jsonb, jsonb),
    public.spend_generation_tokens(bigint, numeric, text),
    public.charge_generation_job(text),
    public.refund_generation_job(text)
from public;
grant execute on function public.spend_generation_tokens(bigint, numeric, text) to authenticated, service_role;
grant execute on function public.charge_generation_job(text), public.refund_generation_job(text) to service_role;
