-- The one-time part of a database the backend does not make, run by its administrator as a
-- superuser, in the backend's database, before the backend's own login applies the schema
-- ("local-backend migrate"; docs/backend.md, "On a database you run"):
--
--     psql -d DATABASE -v owner=LOGIN -f backend/schema/superuser.sql
--
-- LOGIN is the backend's own login (not a superuser), which owns the database and so everything
-- the schema makes. This makes what only a superuser may: the request roles (two of them bypass
-- row-level security), the gateway's login "authenticator" (its password is set apart:
-- \password authenticator), their memberships, the extensions in the schema "extensions", and the
-- event trigger that keeps realtime's notify triggers in step with the publication. Running it
-- again changes nothing.
\set ON_ERROR_STOP on
\if :{?owner}
\else
\set owner ''
\endif
select set_config('tivorn.setup_owner', :'owner', false) \g /dev/null
do $$
declare
    owner text := current_setting('tivorn.setup_owner');
begin
    if owner = '' then
        raise exception 'name the backend''s own login: psql -v owner=LOGIN -f superuser.sql';
    end if;
    if not exists (select 1 from pg_roles where rolname = owner) then
        raise exception 'the login % does not exist: create role % login password ''...'' first', owner, owner;
    end if;
end
$$;
\ir bootstrap/0001_roles.sql
-- The schema's functions call the extensions' (crypt, gen_random_uuid, the trigram operators).
grant usage on schema extensions to :"owner";
-- The schema realtime is the backend's; the event trigger's function (the administrator's) lives in it.
create schema if not exists realtime authorization :"owner";
\ir bootstrap/0005_realtime_event_trigger.sql
