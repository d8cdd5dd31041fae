-- Account rights the server decides: what a local run reserved stays spent, a spend is a finite
-- amount, goal links name only decks the caller may read, and shared catalogue objects are
-- replaced only by whoever made them (while nothing shows them) or by an owner.

-- A local run's reservation is spent whether the run succeeds or fails: the server cannot tell
-- which, so a client that could give a reservation back could take back what any finished run
-- cost. Giving back is the service role's (support, the worker), as for job charges.
create or replace function public.refund_generation_reservation(reservation_id text)
returns jsonb
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    r private.generation_reservations;
    meta jsonb;
begin
    if coalesce(auth.role(), '') <> 'service_role' then
        raise exception 'Only the service role gives tokens back.' using errcode = '42501';
    end if;
    update private.generation_reservations x
       set refunded = true
     where x.id = refund_generation_reservation.reservation_id
       and not x.refunded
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
revoke all on function public.refund_generation_reservation(text) from public, anon, authenticated;
grant execute on function public.refund_generation_reservation(text) to service_role;

-- A charge takes a finite cost; everything else as before.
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
    -- NaN and the infinities are numerics too; stored, they would make the spend unreadable
    -- and let it start again from nothing.
    if cost_usd is null or cost_usd = 'NaN'::numeric or cost_usd in ('Infinity'::numeric, '-Infinity'::numeric) then
        raise exception 'cost_usd must be a finite number.' using errcode = '22023';
    end if;
    if cost_usd < 0 then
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

revoke all on function public.spend_generation_tokens(bigint, numeric, text) from public;
grant execute on function public.spend_generation_tokens(bigint, numeric, text) to authenticated, service_role;

-- A goal links only a deck its user may read: another user's private deck id is refused, as
-- it would otherwise show up among the caller's goals.
drop policy if exists user_goal_decks_own on public.user_goal_decks;
create policy user_goal_decks_own on public.user_goal_decks for all to authenticated
    using (user_id = private.uid())
    with check (user_id = private.uid()
                and private.can_read_deck(deck_id)
                and (goal_id is null or exists (select 1 from public.user_goals g where g.id = goal_id)));

-- Whether a catalogue row shows the object, by its path or by its address. An address names
-- the object when the object's path ends it (a query or fragment after it aside), so every
-- spelling of the public URL that serves it counts.
create or replace function private.catalogue_object_shown(object_name text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select exists (
        select 1 from (
            select c.image_path, c.image_url from public.category_covers c
            union all
            select k.image_path, k.image_url from public.category_cover_candidates k
        ) shown
         where shown.image_path = object_name
            or (shown.image_url is not null
                and position(object_name in shown.image_url) > 0))
$$;

-- Covers are added by whoever generates them; once there, a cover object is replaced only by
-- its creator while no row shows it, and by an owner at any time. Deck media follow the
-- deck's editors; everything else is the owners' (and the worker's).
create or replace function private.storage_object_replaceable(object_name text, object_owner uuid) returns boolean
language sql stable
set search_path = pg_catalog
as $$
    select private.is_owner()
        or case split_part(object_name, '/', 1)
               when 'decks' then split_part(object_name, '/', 3) <> ''
                                 and private.can_edit_deck(split_part(object_name, '/', 2))
               when 'category_covers' then object_owner is not null
                                           and object_owner = auth.uid()
                                           and not private.catalogue_object_shown(object_name)
               else false
           end
$$;
revoke all on function private.catalogue_object_shown(text), private.storage_object_replaceable(text, uuid) from public;
grant execute on function private.catalogue_object_shown(text), private.storage_object_replaceable(text, uuid)
    to anon, authenticated, service_role;

drop policy if exists objects_update on storage.objects;
create policy objects_update on storage.objects for update to authenticated
    using (private.storage_object_replaceable(name, owner))
    with check (private.storage_object_replaceable(name, owner));
