-- Accounts are looked up by their key: an id given as text is compared as the uuid it names, not
-- by printing every account's id as text (which read every account on every charge, refund and
-- rights check). A text that is not an id in the form the accounts print it (lower case, with
-- hyphens) names no account, as before.

create or replace function private.account_uuid(id text) returns uuid
language sql immutable parallel safe
as $$
    select case when id operator(pg_catalog.~) '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
                then id::uuid end
$$;
revoke all on function private.account_uuid(text) from public;

create or replace function private.stored_role(uid text) returns text
language sql stable security definer
set search_path = pg_catalog
as $$
    select private.role_identifier(u.raw_app_meta_data) from auth.users u where u.id = private.account_uuid(stored_role.uid)
$$;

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
                where u.id = private.account_uuid(backend_generation_allowed.uid)
                  and private.meta_flag(u.raw_app_meta_data -> 'allow_backend_generation')) then
        return true;
    end if;
    return coalesce(s.allow_user_backend_generation, false);
end
$$;

create or replace function private.give_back_tokens(target text, tokens bigint, cost_usd numeric)
returns jsonb
language sql volatile
set search_path = pg_catalog
as $$
    update auth.users u
       set raw_user_meta_data = u.raw_user_meta_data
               || jsonb_build_object('total_spend_usd',
                      greatest(round(coalesce(private.meta_number(u.raw_user_meta_data -> 'total_spend_usd'), 0) - cost_usd, 4), 0))
               || case when tokens > 0 and private.meta_integer(u.raw_user_meta_data -> 'balance_tokens') is not null
                       then jsonb_build_object('balance_tokens',
                                private.meta_integer(u.raw_user_meta_data -> 'balance_tokens') + tokens)
                       else '{}'::jsonb
                  end,
           updated_at = now()
     where u.id = private.account_uuid(target)
    returning u.raw_user_meta_data
$$;

create or replace function public.spend_generation_tokens(tokens bigint, cost_usd numeric default 0,
                                                          for_user text default null)
returns jsonb
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    target text;
    target_id uuid;
    caller_role text := coalesce(auth.role(), '');
    row_meta jsonb;
    row_app jsonb;
    before_balance bigint;
    unlimited boolean;
    deducted bigint;
    reservation text;
    can_pay boolean;
begin
    if tokens is null or tokens < 0 then
        raise exception 'tokens must be 0 or more.' using errcode = '22023';
    end if;
    -- NaN and the infinities are numerics too; stored, they would make the spend unreadable
    -- and let it start again from nothing.
    if cost_usd is null or cost_usd = 'NaN'::numeric or cost_usd in ('Infinity'::numeric, '-Infinity'::numeric) then
        raise exception 'cost_usd must be a finite number.' using errcode = '22023';
    end if;
    if cost_usd < 0 then
        raise exception 'cost_usd must be 0 or more.' using errcode = '22023';
    end if;
    if cost_usd > 1000000 then
        raise exception 'cost_usd must be at most 1000000.' using errcode = '22023';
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
    target_id := private.account_uuid(target);

    -- Nothing to spend: the answer a spend would give (charged when the account could pay for
    -- nothing), and nothing written.
    if tokens = 0 and round(cost_usd, 4) = 0 then
        select u.raw_user_meta_data, u.raw_app_meta_data into row_meta, row_app from auth.users u where u.id = target_id;
        if not found then
            return null;
        end if;
        before_balance := private.meta_integer(row_meta -> 'balance_tokens');
        can_pay := coalesce(private.spends_unlimited(row_app, row_meta) or before_balance >= 0, false);
        return jsonb_build_object(
            'charged', can_pay,
            'available', before_balance,
            'balance_tokens', before_balance,
            'total_spend_usd', case when can_pay
                                    then round(coalesce(private.meta_number(row_meta -> 'total_spend_usd'), 0), 4)
                                    else coalesce(private.meta_number(row_meta -> 'total_spend_usd'), 0) end,
            'tokens_deducted', 0,
            'reservation_id', null);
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
     where u.id = target_id
       and (private.spends_unlimited(u.raw_app_meta_data, u.raw_user_meta_data)
            or private.meta_integer(u.raw_user_meta_data -> 'balance_tokens') >= tokens)
    returning u.raw_user_meta_data, u.raw_app_meta_data into row_meta, row_app;

    if found then
        unlimited := private.spends_unlimited(row_app, row_meta);
        deducted := case when unlimited then 0 else tokens end;
        if caller_role <> 'service_role' then
            insert into private.generation_reservations (user_id, tokens, cost_usd)
            values (target, deducted, round(cost_usd, 4))
            returning id into reservation;
        end if;
        return jsonb_build_object(
            'charged', true,
            'available', private.meta_integer(row_meta -> 'balance_tokens'),
            'balance_tokens', private.meta_integer(row_meta -> 'balance_tokens'),
            'total_spend_usd', private.meta_number(row_meta -> 'total_spend_usd'),
            'tokens_deducted', deducted,
            'reservation_id', reservation);
    end if;

    select u.raw_user_meta_data into row_meta from auth.users u where u.id = target_id;
    if not found then
        return null;
    end if;
    before_balance := private.meta_integer(row_meta -> 'balance_tokens');
    return jsonb_build_object(
        'charged', false,
        'available', before_balance,
        'balance_tokens', before_balance,
        'total_spend_usd', coalesce(private.meta_number(row_meta -> 'total_spend_usd'), 0),
        'tokens_deducted', 0,
        'reservation_id', null);
end
$$;

