-- Realtime channels follow their token's session as the data API does.
--
-- auth.claims_live answers whether a request made with `claims` would be let in, by the same check
-- every data request makes (auth.request_claims: the session still exists for its user, the user is
-- not banned), as a yes or no instead of an error, so the gateway can check many tokens in one
-- statement before it lets a channel join or take a new token.
--
-- And the gateway hears at once when sessions end or a user is banned (on the channel
-- tivorn_session_ends: "session <id>" or "user <id>"), so the channels of an ended session close
-- then and give back their places, not at the next change they would have received. The payload is
-- a fixed word and a uuid, far below NOTIFY's bound, so the notice never fails the write that ends
-- the session.

create or replace function auth.claims_live(claims jsonb)
returns boolean
language plpgsql stable security definer
set search_path = pg_catalog
as $$
begin
    perform auth.request_claims(claims);
    return true;
exception when sqlstate 'PT401' then
    return false;
end
$$;

revoke all on function auth.claims_live(jsonb) from public;
grant execute on function auth.claims_live(jsonb) to authenticator;

create or replace function private.notify_session_end()
returns trigger
language plpgsql
security definer
set search_path = pg_catalog
as $$
begin
    if tg_table_name = 'sessions' then
        perform pg_notify('tivorn_session_ends', 'session ' || old.id::text);
    elsif new.banned_until > now() and not coalesce(old.banned_until > now(), false) then
        perform pg_notify('tivorn_session_ends', 'user ' || new.id::text);
    end if;
    return null;
end
$$;

revoke all on function private.notify_session_end() from public;

drop trigger if exists sessions_end_notify on auth.sessions;
create trigger sessions_end_notify after delete on auth.sessions
    for each row execute function private.notify_session_end();

drop trigger if exists users_ban_notify on auth.users;
create trigger users_ban_notify after update of banned_until on auth.users
    for each row execute function private.notify_session_end();
