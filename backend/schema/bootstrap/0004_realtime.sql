-- Row-change notifications for the gateway's realtime websocket. A hosted project
-- streams the tables of the publication "supabase_realtime" from the write-ahead
-- log; locally every table in that publication gets a row trigger that NOTIFYs the
-- channel "tivorn_changes", which the gateway LISTENs on. Migrations therefore only
-- say "alter publication supabase_realtime add table …", which works in both places.

create schema if not exists realtime;
revoke all on schema realtime from public;

do $$
begin
    if not exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
        create publication supabase_realtime;
    end if;
end
$$;

-- Payload: {"schema", "table", "type": INSERT|UPDATE|DELETE, "commit_timestamp",
-- "primary_key": [column names], "record", "old_record", "truncated"}.
-- NOTIFY refuses payloads of 8000 bytes or more, so when the JSON would not fit,
-- record and old_record carry only the primary-key columns and "truncated" is true;
-- the gateway then re-reads the row (it re-reads it under each subscriber's role
-- anyway, so row-level security decides who sees the change).
create or replace function realtime.notify_change() returns trigger
language plpgsql
security definer
set search_path = pg_catalog
as $$
declare
    pk_columns text[];
    new_row    jsonb := case when tg_op in ('INSERT', 'UPDATE') then to_jsonb(new) end;
    old_row    jsonb := case when tg_op in ('UPDATE', 'DELETE') then to_jsonb(old) end;
    payload    jsonb;
begin
    select coalesce(array_agg(a.attname::text order by k.ord), '{}')
      into pk_columns
      from pg_index i
      cross join lateral unnest(i.indkey) with ordinality as k(attnum, ord)
      join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum
     where i.indrelid = tg_relid and i.indisprimary;

    payload := jsonb_build_object(
        'schema', tg_table_schema,
        'table', tg_table_name,
        'type', tg_op,
        'commit_timestamp', to_char(now() at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'),
        'primary_key', to_jsonb(pk_columns),
        'record', new_row,
        'old_record', old_row,
        'truncated', false);

    if octet_length(payload::text) >= 7900 then
        payload := payload
            || jsonb_build_object(
                'record', (select jsonb_object_agg(c, new_row -> c) from unnest(pk_columns) c where new_row is not null),
                'old_record', (select jsonb_object_agg(c, old_row -> c) from unnest(pk_columns) c where old_row is not null),
                'truncated', true);
    end if;

    perform pg_notify('tivorn_changes', payload::text);
    return null;
end
$$;

-- Gives every table of the publication the notify trigger and takes it off tables
-- that left the publication. Runs automatically after CREATE/ALTER PUBLICATION.
create or replace function realtime.sync_publication() returns void
language plpgsql
security definer
set search_path = pg_catalog
as $$
declare
    t record;
begin
    for t in
        select c.oid::regclass as rel
          from pg_trigger g
          join pg_class c on c.oid = g.tgrelid
          join pg_namespace n on n.oid = c.relnamespace
         where g.tgname = 'tivorn_realtime_notify'
           and not exists (select 1 from pg_publication_tables p
                            where p.pubname = 'supabase_realtime'
                              and p.schemaname = n.nspname and p.tablename = c.relname)
    loop
        execute format('drop trigger tivorn_realtime_notify on %s', t.rel);
    end loop;

    for t in
        select format('%I.%I', p.schemaname, p.tablename) as rel
          from pg_publication_tables p
         where p.pubname = 'supabase_realtime'
    loop
        if exists (select 1 from pg_trigger
                    where tgrelid = t.rel::regclass and tgname = 'tivorn_realtime_notify') then
            execute format('drop trigger tivorn_realtime_notify on %s', t.rel);
        end if;
        execute format('create trigger tivorn_realtime_notify after insert or update or delete on %s '
                       'for each row execute function realtime.notify_change()', t.rel);
    end loop;
end
$$;

-- The event trigger that keeps the notify triggers in step with the publication needs a
-- superuser: it is made in 0005_realtime_event_trigger.sql.

revoke all on function realtime.notify_change(), realtime.sync_publication() from public;
