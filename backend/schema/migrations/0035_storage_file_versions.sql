-- An object's bytes are never overwritten in place. Each upload writes a new file named by the
-- object's id and a fresh version ("<id>.<version>"), and the row switches to that version in the
-- transaction that commits the upload, so a stop at any point leaves every row naming a whole
-- file: the one it named before, or the new one. A row without a version names the file "<id>"
-- (objects stored before versions).
--
-- Whenever a row stops naming a file (replaced, removed, or removed with its deck), the trigger
-- below lists the file in storage.removed_files in the same transaction; the gateway removes
-- the listed files once that transaction has committed, and at its start every file no row names.

alter table storage.objects add column if not exists version uuid;

create table if not exists storage.removed_files (
    file       text primary key,
    removed_at timestamptz not null default now()
);
alter table storage.removed_files enable row level security;
revoke all on storage.removed_files from public, anon, authenticated;
grant select, insert, update, delete on storage.removed_files to service_role;

create or replace function private.record_removed_file() returns trigger
language plpgsql
security definer
set search_path = pg_catalog
as $$
begin
    insert into storage.removed_files (file) values (old.id::text || coalesce('.' || old.version::text, ''))
        on conflict do nothing;
    return null;
end
$$;
revoke all on function private.record_removed_file() from public;

drop trigger if exists objects_file_replaced on storage.objects;
create trigger objects_file_replaced after update on storage.objects
    for each row when ((old.id, old.version) is distinct from (new.id, new.version))
    execute function private.record_removed_file();
drop trigger if exists objects_file_removed on storage.objects;
create trigger objects_file_removed after delete on storage.objects
    for each row execute function private.record_removed_file();

-- A deleted deck's media are listed by the trigger above now; what the older list still holds
-- moves over, and the older list goes.
create or replace function private.remove_deck_media() returns trigger
language plpgsql
security definer
set search_path = pg_catalog
as $$
begin
    delete from storage.objects o
     where o.bucket_id in (select b.id from storage.buckets b)
       and o.name like 'decks/' || private.like_escape(old.id) || '/%'
       and split_part(o.name, '/', 2) = old.id;
    return null;
end
$$;
insert into storage.removed_files (file) select id::text from storage.removed_objects on conflict do nothing;
drop table storage.removed_objects;
