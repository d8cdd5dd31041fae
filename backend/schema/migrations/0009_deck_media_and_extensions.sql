-- A deleted deck takes its media along: the objects under decks/<deck id>/ in every bucket go
-- with the deck row, so a later deck with the same id starts empty instead of inheriting them.
-- The gateway removes the bytes of the objects named in storage.removed_objects.

create table if not exists storage.removed_objects (
    id         uuid primary key,
    removed_at timestamptz not null default now()
);
alter table storage.removed_objects enable row level security;
revoke all on storage.removed_objects from public, anon, authenticated;
grant select, insert, delete on storage.removed_objects to service_role;

create or replace function private.remove_deck_media() returns trigger
language plpgsql
security definer
set search_path = pg_catalog
as $$
begin
    with gone as (
        delete from storage.objects o
         where o.bucket_id in (select b.id from storage.buckets b)
           and o.name like 'decks/' || private.like_escape(old.id) || '/%'
           and split_part(o.name, '/', 2) = old.id
        returning o.id)
    insert into storage.removed_objects (id) select id from gone on conflict do nothing;
    return null;
end
$$;
revoke all on function private.remove_deck_media() from public;
create trigger decks_remove_media after delete on public.decks
    for each row execute function private.remove_deck_media();

-- pgcrypto does not belong in the schema the data API exposes (hosted projects keep it in
-- "extensions"); move it there where an older set-up created it in public.
create schema if not exists extensions;
do $$
begin
    if exists (select 1 from pg_extension e join pg_namespace n on n.oid = e.extnamespace
                where e.extname = 'pgcrypto' and n.nspname = 'public') then
        alter extension pgcrypto set schema extensions;
    end if;
end
$$;
