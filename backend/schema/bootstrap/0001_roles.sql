-- Applied by a superuser.
-- What a hosted project provides before any migration runs: the request roles,
-- the login role the gateway uses, and the extensions the migrations expect.
-- Applied to local clusters, and once by the administrator of a database the backend does not
-- make (docs/backend.md, "On a database you run"); hosted projects already have all of this.

-- Extensions live outside the schema the data API exposes, as on a hosted project:
-- their functions are not remote procedures anyone may call.
create schema if not exists extensions;
revoke all on schema extensions from public;
create extension if not exists pgcrypto with schema extensions;
-- Browse search's trigram indexes (migration 0032_browse_search.sql names it too).
create extension if not exists pg_trgm with schema extensions;

do $$
begin
    if not exists (select 1 from pg_roles where rolname = 'anon') then
        create role anon nologin noinherit;
    end if;
    if not exists (select 1 from pg_roles where rolname = 'authenticated') then
        create role authenticated nologin noinherit;
    end if;
    if not exists (select 1 from pg_roles where rolname = 'service_role') then
        create role service_role nologin noinherit bypassrls;
    end if;
    -- Owns the auth schema; the gateway switches to it for sign-up, sign-in and the
    -- user administration functions, never for a PostgREST request.
    if not exists (select 1 from pg_roles where rolname = 'auth_admin') then
        create role auth_admin nologin noinherit bypassrls;
    end if;
    -- The gateway logs in as this role and switches to the caller's role per request.
    -- NOINHERIT: it holds no table rights of its own until it runs SET ROLE.
    -- Its password is set by the cluster script from a generated secret.
    if not exists (select 1 from pg_roles where rolname = 'authenticator') then
        create role authenticator login noinherit;
    end if;
end
$$;

grant anon, authenticated, service_role, auth_admin to authenticator;
grant usage on schema extensions to auth_admin;

-- Objects are created by the migration owner; nothing is granted to PUBLIC by default.
revoke create on schema public from public;
grant usage on schema public to anon, authenticated, service_role, auth_admin;
