-- A row-change notification can never make the write that causes it fail, whatever the row holds.
-- NOTIFY refuses a payload of 8000 bytes or more, and an error while the change is described
-- would undo the write; before this, an UPDATE of a row whose key alone was 4 KB carried the key
-- twice (record and old_record) and failed every claim of the job queue behind it.
--
-- The payload is one of three forms, each tried only when the one before does not fit:
--   whole:     record and old_record as they are ("truncated": false);
--   reference: the key columns of record and old_record ("truncated": true), which the gateway
--              re-reads the row by; when an update's two keys do not fit, the new one alone;
--   dropped:   no key at all, "truncated": true and "errors": ["Error 413: Payload Too Large"]. It
--              names only the schema, the table and the kind of change, identifiers of at most 63
--              bytes each, so it fits whatever the row holds; the gateway cannot name the row and
--              delivers nothing for it.
-- Describing the row runs in a block of its own: anything that fails there (a value beyond what
-- JSON can hold) gives the dropped form, never an error.
-- Replaces the function of the bootstrap (a stored local backend gets only new migrations); the
-- triggers of the publication's tables call it by name, so they follow.
create or replace function realtime.notify_change() returns trigger
language plpgsql
security definer
set search_path = pg_catalog
as $$
declare
    max_payload_bytes constant integer := 7900;
    pk_columns text[];
    head       jsonb;
    keyed      jsonb;
    new_key    jsonb;
    old_key    jsonb;
    payload    text;
begin
    head := jsonb_build_object(
        'schema', tg_table_schema,
        'table', tg_table_name,
        'type', tg_op,
        'commit_timestamp', to_char(now() at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'));
    begin
        select coalesce(array_agg(a.attname::text order by k.ord), '{}')
          into pk_columns
          from pg_index i
         cross join lateral unnest(i.indkey) with ordinality as k(attnum, ord)
          join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum
         where i.indrelid = tg_relid and i.indisprimary;

        payload := (head || jsonb_build_object(
            'primary_key', to_jsonb(pk_columns),
            'record', case when tg_op in ('INSERT', 'UPDATE') then to_jsonb(new) end,
            'old_record', case when tg_op in ('UPDATE', 'DELETE') then to_jsonb(old) end,
            'truncated', false))::text;

        if octet_length(payload) >= max_payload_bytes then
            if tg_op <> 'DELETE' then
                keyed := to_jsonb(new);
                select jsonb_object_agg(c, keyed -> c) into new_key from unnest(pk_columns) c;
            end if;
            if tg_op <> 'INSERT' then
                keyed := to_jsonb(old);
                select jsonb_object_agg(c, keyed -> c) into old_key from unnest(pk_columns) c;
            end if;
            payload := (head || jsonb_build_object(
                'primary_key', to_jsonb(pk_columns), 'record', new_key, 'old_record', old_key, 'truncated', true))::text;
            -- An update names its row twice; the gateway reads it by its new key alone.
            if octet_length(payload) >= max_payload_bytes and tg_op = 'UPDATE' then
                payload := (head || jsonb_build_object(
                    'primary_key', to_jsonb(pk_columns), 'record', new_key, 'old_record', null, 'truncated', true))::text;
            end if;
        end if;
    exception when others then
        payload := null;
    end;

    if payload is null or octet_length(payload) >= max_payload_bytes then
        payload := (head || jsonb_build_object(
            'truncated', true,
            'errors', jsonb_build_array('Error 413: Payload Too Large')))::text;
    end if;

    perform pg_notify('tivorn_changes', payload);
    return null;
end
$$;

revoke all on function realtime.notify_change() from public;
