-- Tokens a signed-in user takes for a generation run on their own machine. The run may fail
-- after the charge; what it took then goes back, but only through the server: the charge is
-- kept as a reservation with an id, and a refund gives back exactly that reservation, once, to
-- the user who made it. A client can therefore never give itself more than it was charged.

create table if not exists private.generation_reservations (
    id         text primary key default gen_random_uuid()::text,
    user_id    text not null,
    tokens     bigint not null default 0,
    cost_usd   numeric not null default 0,
    refunded   boolean not null default false,
    created_at timestamptz not null default now()
);
create index if not exists generation_reservations_user on private.generation_reservations (user_id);
revoke all on private.generation_reservations from public, anon, authenticated, service_role;

-- Gives `tokens` back to a limited balance and takes `cost_usd` off the spend (never below 0).
-- Answers the user metadata afterwards; null when the user does not exist.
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
     where u.id::text = target
    returning u.raw_user_meta_data
$$;

-- As before, and a charge a signed-in user makes for themselves is kept as a reservation whose
-- id the answer carries ("reservation_id"). Charges the service role makes (backend jobs) are
-- kept with their job instead and carry none.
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
    deducted bigint;
    reservation text;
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
        'tokens_deducted', 0,
        'reservation_id', null);
end
$$;

-- Gives back what one reservation took (tokens to a limited balance, the cost off the spend),
-- once, and only to the user who made it (the service role may give back any). A reservation
-- that is unknown, someone else's or already given back gives nothing.
-- Answers {"refunded", "tokens_refunded", "balance_tokens", "total_spend_usd"}.
create or replace function public.refund_generation_reservation(reservation_id text)
returns jsonb
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    caller_role text := coalesce(auth.role(), '');
    caller text := private.uid();
    r private.generation_reservations;
    meta jsonb;
begin
    if caller_role <> 'service_role' and caller is null then
        raise exception 'Sign in to generate decks.' using errcode = '42501';
    end if;
    update private.generation_reservations x
       set refunded = true
     where x.id = refund_generation_reservation.reservation_id
       and not x.refunded
       and (caller_role = 'service_role' or x.user_id = caller)
    returning * into r;
    if not found then
        return jsonb_build_object('refunded', false, 'tokens_refunded', 0);
    end if;
    meta := private.give_back_tokens(r.user_id, r.tokens, r.cost_usd);
    return jsonb_build_object(
        'refunded', true,
        'tokens_refunded', r.tokens,
        'balance_tokens', private.meta_integer(meta -> 'balance_tokens'),
        'total_spend_usd', private.meta_number(meta -> 'total_spend_usd'));
end
$$;

-- The job refund gives back through the same step.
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
    perform private.give_back_tokens(c.user_id, c.tokens, c.cost_usd);
    return c.tokens;
end
$$;

revoke all on function
    private.give_back_tokens(text, bigint, numeric),
    public.spend_generation_tokens(bigint, numeric, text),
    public.refund_generation_reservation(text),
    public.refund_generation_job(text)
from public;
grant execute on function public.spend_generation_tokens(bigint, numeric, text) to authenticated, service_role;
grant execute on function public.refund_generation_reservation(text) to authenticated, service_role;
grant execute on function public.refund_generation_job(text) to service_role;
