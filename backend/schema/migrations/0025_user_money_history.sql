-- The money keys of the user metadata ("balance_tokens", "balance_usd", "total_spend_usd") are
-- changed on the server by charges and refunds while the application may be about to write the
-- whole metadata object it read a moment before. The values each change replaced are kept for a
-- day, so the auth service can tell such a stale copy (a value the account really held) from an
-- attempt to raise a balance, and keep the server's value instead of refusing the whole update.

create table if not exists private.user_money_history (
    user_id     uuid not null,
    key         text not null,
    value       jsonb not null,
    replaced_at timestamptz not null default now()
);
create index if not exists user_money_history_lookup_idx
    on private.user_money_history (user_id, key, replaced_at desc);
revoke all on private.user_money_history from public, anon, authenticated, service_role;
grant usage on schema private to auth_admin;
grant select on private.user_money_history to auth_admin;

create or replace function private.remember_replaced_money() returns trigger
language plpgsql security definer
set search_path = pg_catalog
as $$
declare
    k text;
begin
    foreach k in array array['balance_tokens', 'balance_usd', 'total_spend_usd'] loop
        if old.raw_user_meta_data -> k is not null
           and old.raw_user_meta_data -> k is distinct from new.raw_user_meta_data -> k then
            insert into private.user_money_history (user_id, key, value)
            values (old.id, k, old.raw_user_meta_data -> k);
        end if;
    end loop;
    delete from private.user_money_history h
     where h.user_id = old.id and h.replaced_at < now() - interval '1 day';
    return null;
end
$$;
revoke all on function private.remember_replaced_money() from public;

drop trigger if exists users_remember_replaced_money on auth.users;
create trigger users_remember_replaced_money after update of raw_user_meta_data on auth.users
    for each row execute function private.remember_replaced_money();
