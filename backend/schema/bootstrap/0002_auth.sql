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
    constraint users_email_normalised check (email is null or email = lower(btrim(email)))
);
create unique index if not exists users_email_key on auth.users (email);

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
set search_path = pg_catalog, public
as $$
    select crypt(password, gen_salt('bf', 10))
$$;

create or replace function auth.check_password(stored text, password text) returns boolean
language sql stable
set search_path = pg_catalog, public
as $$
    select stored is not null and password is not null and stored = crypt(password, stored)
$$;

revoke all on function auth.hash_password(text), auth.check_password(text, text) from public;
grant execute on function auth.hash_password(text), auth.check_password(text, text) to auth_admin;
grant execute on function auth.jwt(), auth.uid(), auth.role() to anon, authenticated, service_role, auth_admin;
