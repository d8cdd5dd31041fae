-- Storage metadata as a hosted project keeps it. The gateway writes the bytes to disk
-- and the rows here, running as the caller's role so the policies on
-- storage.objects (created by the migrations) decide who may upload or remove.

create schema if not exists storage;
revoke all on schema storage from public;
grant usage on schema storage to anon, authenticated, service_role;

create table if not exists storage.buckets (
    id                 text primary key,
    name               text not null unique,
    owner              uuid,
    public             boolean not null default false,
    file_size_limit    bigint,
    allowed_mime_types text[],
    created_at         timestamptz not null default now(),
    updated_at         timestamptz not null default now()
);

create table if not exists storage.objects (
    id               uuid primary key default gen_random_uuid(),
    bucket_id        text not null references storage.buckets (id),
    name             text not null,
    owner            uuid,
    metadata         jsonb,
    created_at       timestamptz not null default now(),
    updated_at       timestamptz not null default now(),
    last_accessed_at timestamptz not null default now(),
    constraint objects_bucket_name_key unique (bucket_id, name),
    -- The gateway also normalises paths; this keeps a traversal out even if it slips.
    constraint objects_name_safe check (
        name <> '' and name !~ '(^|/)\.\.?(/|$)' and left(name, 1) <> '/' and position(E'\\' in name) = 0
    )
);
create index if not exists objects_bucket_prefix_idx on storage.objects (bucket_id, name text_pattern_ops);

alter table storage.buckets enable row level security;
alter table storage.objects enable row level security;

grant select on storage.buckets to anon, authenticated;
grant all on storage.buckets to service_role;
grant select, insert, update, delete on storage.objects to anon, authenticated, service_role;

drop policy if exists buckets_read on storage.buckets;
create policy buckets_read on storage.buckets for select to anon, authenticated using (true);
