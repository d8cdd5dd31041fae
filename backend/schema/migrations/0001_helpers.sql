-- Helpers the policies and triggers share. They live in their own schema so the REST
-- layer (which exposes "public") never offers them as remote procedures.

create schema if not exists private;
revoke all on schema private from public;
grant usage on schema private to anon, authenticated, service_role;

-- The caller's user id as text: every table keeps ids as text, as the client reads them.
create or replace function private.uid() returns text
language sql stable
set search_path = pg_catalog
as $$
    select auth.uid()::text
$$;

-- Owners administer the catalogue, settings, policy and grammar. The role comes from
-- the server-controlled application metadata only; "admin" is the older name the
-- client also reads as owner.
create or replace function private.is_owner() returns boolean
language sql stable
set search_path = pg_catalog
as $$
    select coalesce(auth.jwt() -> 'app_metadata' ->> 'role', '') in ('owner', 'admin')
$$;

create or replace function private.touch_updated_at() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    new.updated_at := now();
    return new;
end
$$;

-- Text for a LIKE pattern that matches the given text literally.
create or replace function private.like_escape(value text) returns text
language sql immutable
set search_path = pg_catalog
as $$
    select replace(replace(replace(value, '\', '\\'), '%', '\%'), '_', '\_')
$$;

revoke all on all functions in schema private from public;
grant execute on function private.uid(), private.is_owner(), private.like_escape(text)
    to anon, authenticated, service_role;
