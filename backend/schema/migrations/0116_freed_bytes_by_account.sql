-- The files freed during the grace are bounded per account (the gateway's
-- freed_bytes_per_account): each freed file is listed with the account that owned its row and its
-- size, so a sweep can find, per account, the freed files past the newest ones that fit the bound
-- and take them before their grace has passed. Files freed before this migration, and those of
-- rows no account owns, count for nobody.

alter table storage.removed_files
    add column if not exists owner uuid,
    add column if not exists bytes bigint not null default 0;

create or replace function private.record_removed_file() returns trigger
    language plpgsql security definer
    set search_path to 'pg_catalog'
    as $$
begin
    insert into storage.removed_files (file, owner, bytes)
    values (old.id::text || coalesce('.' || old.version::text, ''), old.owner,
            case when jsonb_typeof(old.metadata -> 'size') = 'number' and (old.metadata ->> 'size') ~ '^[0-9]{1,18}$'
                 then (old.metadata ->> 'size')::bigint else 0 end)
        on conflict do nothing;
    return null;
end
$$;

create index if not exists removed_files_by_owner on storage.removed_files (owner, removed_at) where owner is not null;
