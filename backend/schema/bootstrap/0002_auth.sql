-- The authentication schema a hosted project keeps for its auth service. Locally the
-- gateway plays that service: it works on these tables as auth_admin, and the
-- request roles only ever see auth.uid(), auth.jwt() and auth.role().

create schema if not exists auth;
revoke all on schema auth from public;
grant usage on schema auth to anon, authenticated, service_role, auth_admin;

create table if not exists auth.users (
    id                   uuid primary key default gen_random_uuid(),
    aud                  text not null default 'authenticated',
    role                 text not null default 'authenticated',
    email                text,
    -- bcrypt through pgcrypto's crypt(); never the clear password.
    encrypted_password   text,
    email_confirmed_at   timestamptz,
    confirmation_sent_at timestamptz,
    recovery_sent_at     timestamptz,
    phone                text,
    raw_user_meta_data   jsonb not null default '{}'::jsonb,
    raw_app_meta_data    jsonb not null default '{"provider": "email", "providers": ["email"]}'::jsonb,
    banned_until         timestamptz,
    is_anonymous         boolean not null default false,
    created_at           timestamptz not null default now(),
    updated_at           timestamptz not null default now(),
    last_sign_in_at      timestamptz,
    -- A new address waiting for its confirmation from that address.
    email_change         text,
    email_change_sent_at timestamptz,
    constraint users_email_normalised check (email is null or email = lower(btrim(email)))
);
create unique index if not exists users_email_key on auth.users (email);
alter table auth.users add column if not exists email_change text;
alter table auth.users add column if not exists email_change_sent_at timestamptz;

create table if not exists auth.sessions (
    id         uuid primary key default gen_random_uuid(),
    user_id    uuid not null references auth.users (id) on delete cascade,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index if not exists sessions_user_id_idx on auth.sessions (user_id);

-- Refresh tokens rotate: each use revokes the presented token and issues a child.
-- Only a SHA-256 digest of the token is kept, so a database dump yields no usable token.
create table if not exists auth.refresh_tokens (
    id          bigserial primary key,
    token_hash  text not null unique,
    user_id     uuid not null references auth.users (id) on delete cascade,
    session_id  uuid references auth.sessions (id) on delete cascade,
    parent_hash text,
    revoked     boolean not null default false,
    created_at  timestamptz not null default now(),
    updated_at  timestamptz not null default now()
);
create index if not exists refresh_tokens_user_id_idx on auth.refresh_tokens (user_id);
create index if not exists refresh_tokens_session_id_idx on auth.refresh_tokens (session_id);

-- Sign-up confirmation, one-time sign-in links and password recovery.
create table if not exists auth.one_time_tokens (
    id          uuid primary key default gen_random_uuid(),
    user_id     uuid not null references auth.users (id) on delete cascade,
    token_type  text not null check (token_type in ('signup', 'magiclink', 'recovery', 'email_change')),
    token_hash  text not null unique,
    relates_to  text,
    redirect_to text,
    created_at  timestamptz not null default now(),
    expires_at  timestamptz not null default now() + interval '1 hour',
    used_at     timestamptz
);
create index if not exists one_time_tokens_user_id_idx on auth.one_time_tokens (user_id);

-- Mails a hosted auth service would send. Locally nothing is sent: tests and the
-- developer read the link from here. The body holds the link, as a sent mail would.
create table if not exists auth.outbox (
    id          bigserial primary key,
    kind        text not null check (kind in ('signup', 'magiclink', 'recovery', 'invite', 'email_change')),
    recipient   text not null,
    subject     text not null,
    body        text not null,
    link        text,
    redirect_to text,
    user_id     uuid references auth.users (id) on delete set null,
    created_at  timestamptz not null default now()
);

revoke all on all tables in schema auth from public, anon, authenticated, service_role;
grant all on all tables in schema auth to auth_admin;
grant usage, select on all sequences in schema auth to auth_admin;

-- The claims of the current request as the gateway set them for this transaction
-- (set_config('request.jwt.claims', <json>, true)); null outside a request.
create or replace function auth.jwt() returns jsonb
language sql stable
as $$
    select coalesce(
        nullif(current_setting('request.jwt.claim', true), ''),
        nullif(current_setting('request.jwt.claims', true), '')
    )::jsonb
$$;

create or replace function auth.uid() returns uuid
language sql stable
as $$
    select nullif(coalesce(
        nullif(current_setting('request.jwt.claim.sub', true), ''),
        (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub')
    ), '')::uuid
$$;

create or replace function auth.role() returns text
language sql stable
as $$
    select coalesce(
        nullif(current_setting('request.jwt.claim.role', true), ''),
        (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'role')
    )
$$;

-- Password helpers for the gateway's auth endpoints (bcrypt, cost 10).
create or replace function auth.hash_password(password text) returns text
language sql volatile
set search_path = pg_catalog
as $$
    select extensions.crypt(password, extensions.gen_salt('bf', 10))
$$;

create or replace function auth.check_password(stored text, password text) returns boolean
language sql stable
set search_path = pg_catalog
as $$
    select stored is not null and password is not null and stored = extensions.crypt(password, stored)
$$;

revoke all on function auth.hash_password(text), auth.check_password(text, text) from public;
grant execute on function auth.hash_password(text), auth.check_password(text, text) to auth_admin;
grant execute on function auth.jwt(), auth.uid(), auth.role() to anon, authenticated, service_role, auth_admin;

-- The claims a data request runs with. A user's token is good only while its session lasts
-- and the user is not banned, and its application metadata (where the owner role lives) is
-- the stored one rather than the copy the token took when it was issued: signing out or
-- losing a role takes effect at the next request, not when the token expires. The gateway
-- calls this (as authenticator) in the statement that opens each request transaction; it
-- costs one indexed lookup. An ended session raises PT401, which answers HTTP 401.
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

revoke all on function auth.request_claims(jsonb) from public;
-- The login role holds no table rights here; it may only call this function.
grant usage on schema auth to authenticator;
grant execute on function auth.request_claims(jsonb) to authenticator;
