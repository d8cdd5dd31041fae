-- Which storage folder holds this database's files, and a pause of file removals for backups.
--
-- storage.data_folder holds one id, made with the database. The gateway writes the same id into
-- the storage folder it is given (data_dir/storage/database-id) the first time it starts on that
-- folder, and refuses a folder that carries another id: the files of one database are never
-- served, replaced or swept by another (a restored copy of it above all). A restore gives its
-- copy a new id and a folder of its own.
--
-- A backup holds the removal lock (storage.pause_file_removals, a session lock) while it dumps the
-- database and copies the files the dump names. Every removal of a stored file asks for the lock
-- shared in the transaction that decides what to remove (storage.file_removals_allowed) and
-- removes nothing when a backup holds it: those files stay listed (storage.removed_files) or
-- unnamed and go at a later sweep. A removal decided before the backup took the lock concerns a
-- file that no row named before the dump's snapshot.

create table if not exists storage.data_folder (
    one boolean primary key default true check (one),
    id  uuid not null default gen_random_uuid()
);
insert into storage.data_folder (one) values (true) on conflict do nothing;
alter table storage.data_folder enable row level security;
revoke all on storage.data_folder from public, anon, authenticated;
grant select on storage.data_folder to service_role;

-- The lock's two keys: "tivo" and 1 (a pair of integers, apart from the one-number locks an
-- upload takes on its file's version).
create or replace function storage.file_removals_allowed() returns boolean
language sql volatile
set search_path = pg_catalog
as $$ select pg_try_advisory_xact_lock_shared(1953068655, 1) $$;
revoke all on function storage.file_removals_allowed() from public;
grant execute on function storage.file_removals_allowed() to service_role;

-- Waits for the removals being decided, then holds them off until this session ends or
-- storage.resume_file_removals() runs. The database's owner's (a backup).
create or replace function storage.pause_file_removals() returns void
language sql volatile
set search_path = pg_catalog
as $$ select pg_advisory_lock(1953068655, 1) $$;
revoke all on function storage.pause_file_removals() from public;

create or replace function storage.resume_file_removals() returns boolean
language sql volatile
set search_path = pg_catalog
as $$ select pg_advisory_unlock(1953068655, 1) $$;
revoke all on function storage.resume_file_removals() from public;
