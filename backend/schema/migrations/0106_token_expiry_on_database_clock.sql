-- A token's expiry is checked on this server's clock as well as on the gateway's, so that a
-- gateway whose clock steps cannot stretch a token: a token is refused once its `exp` has passed
-- here, and a token of a session (the ones the auth service issues) is refused while its `exp`
-- lies further ahead than a token lives (plus a minute for clocks that differ slightly): one
-- issued while its gateway's clock ran ahead. How long a token lives is the gateway's setting
-- (jwt_expiry); it sets it for its sessions in `tivorn.token_lifetime` (seconds). A session
-- without the setting (not a gateway's) has only the first check. Claims without an `exp` are no
-- token's: the gateway takes no token without one, and its realtime checks of whether a session
-- is still live send the role, user and session alone; they are not a time's to refuse.

create function auth.token_times_ok(claims jsonb)
returns boolean
language plpgsql stable
set search_path = pg_catalog
as $$
declare
    expires   numeric;
    lifetime  integer;
    here      numeric := extract(epoch from now());
begin
    begin
        expires := (claims ->> 'exp')::numeric;
        lifetime := nullif(current_setting('tivorn.token_lifetime', true), '')::integer;
    exception when invalid_text_representation or numeric_value_out_of_range then
        return false;
    end;
    if not claims ? 'exp' then
        return true;
    end if;
    if expires is null or expires <= here then
        return false;
    end if;
    if lifetime is not null and nullif(claims ->> 'session_id', '') is not null and expires > here + lifetime + 60 then
        return false;
    end if;
    return true;
end
$$;

revoke all on function auth.token_times_ok(jsonb) from public;
grant execute on function auth.token_times_ok(jsonb) to authenticator, auth_admin;

create or replace function auth.request_claims(claims jsonb) returns jsonb
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    sub     uuid;
    sid     uuid;
    stored  jsonb;
    banned  boolean;
begin
    if claims ->> 'role' is distinct from 'authenticated' then
        return claims;
    end if;
    if not auth.token_times_ok(claims) then
        raise exception 'JWT expired' using errcode = 'PT401';
    end if;
    begin
        sub := nullif(claims ->> 'sub', '')::uuid;
        sid := nullif(claims ->> 'session_id', '')::uuid;
    exception when invalid_text_representation then
        raise exception 'JWT names no valid user or session' using errcode = 'PT401';
    end;
    if sid is not null then
        select u.raw_app_meta_data, coalesce(u.banned_until > now(), false) into stored, banned
          from auth.sessions s join auth.users u on u.id = s.user_id
         where s.id = sid and s.user_id = sub;
        if not found then
            raise exception 'JWT session has ended' using errcode = 'PT401';
        end if;
    elsif sub is not null then
        -- Tokens made with the secret itself (tools, tests) name no session; the stored role
        -- still decides, and a user the auth tables do not know has none.
        select u.raw_app_meta_data, coalesce(u.banned_until > now(), false) into stored, banned
          from auth.users u where u.id = sub;
    end if;
    if coalesce(banned, false) then
        raise exception 'User is banned' using errcode = 'PT401';
    end if;
    return jsonb_set(claims, '{app_metadata}', coalesce(stored, '{}'::jsonb));
end
$$;
