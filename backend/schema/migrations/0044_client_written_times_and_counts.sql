-- Server times and counts on every table a client may write, found from the access rules.
--
-- A table a signed-in (or anonymous) client may insert into or update, through its privileges and
-- a row policy that lets the role write (or with no row security at all), gets:
-- - its "created_at" set to the time the server stored the row, and kept by every later change;
-- - its "updated_at" set to the time of the write, on insert and on update;
-- - each count (a number column named "count" or "…_count") held at 0 or more.
-- The service role (the worker, the seed) writes what it means to. A table that comes to be
-- written by clients later gets the same by running private.hold_client_written_columns() in the
-- migration that opens it; a test walks the access rules to find one that was missed.

create or replace function private.keep_server_times() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    has_created boolean := tg_nargs = 0 or 'created_at' = any(tg_argv);
    has_updated boolean := tg_nargs = 0 or 'updated_at' = any(tg_argv);
begin
    if current_user in ('anon', 'authenticated') then
        if has_created then
            if tg_op = 'INSERT' then
                new.created_at := now();
            else
                new.created_at := old.created_at;
            end if;
        end if;
        if has_updated then
            new.updated_at := now();
        end if;
    end if;
    return new;
end
$$;
revoke all on function private.keep_server_times() from public;

-- The tables anon or authenticated may insert into or update.
create or replace function private.client_written_tables() returns table (table_schema name, table_name name)
language sql stable
set search_path = pg_catalog
as $$
    select n.nspname, c.relname
      from pg_class c
      join pg_namespace n on n.oid = c.relnamespace
     where c.relkind in ('r', 'p')
       and n.nspname not in ('pg_catalog', 'information_schema')
       and exists (
               select 1
                 from unnest(array['anon', 'authenticated']::name[]) as r(role)
                where (has_table_privilege(r.role, c.oid, 'INSERT') or has_table_privilege(r.role, c.oid, 'UPDATE'))
                  and (not c.relrowsecurity
                       or exists (select 1 from pg_policies p
                                   where p.schemaname = n.nspname and p.tablename = c.relname
                                     and p.cmd in ('INSERT', 'UPDATE', 'ALL')
                                     and (r.role = any(p.roles) or 'public' = any(p.roles)))))
$$;

create or replace function private.hold_client_written_columns() returns void
language plpgsql
set search_path = pg_catalog
as $$
declare
    t record;
    times text[];
    col text;
begin
    for t in select * from private.client_written_tables() loop
        select coalesce(array_agg(a.attname::text order by a.attname), '{}') into times
          from pg_attribute a
         where a.attrelid = format('%I.%I', t.table_schema, t.table_name)::regclass
           and a.attname in ('created_at', 'updated_at') and a.attnum > 0 and not a.attisdropped;
        execute format('drop trigger if exists %I on %I.%I', t.table_name || '_server_times', t.table_schema, t.table_name);
        if cardinality(times) > 0 then
            execute format('create trigger %I before insert or update on %I.%I for each row '
                           'execute function private.keep_server_times(%s)',
                           t.table_name || '_server_times', t.table_schema, t.table_name,
                           (select string_agg(quote_literal(x), ', ') from unnest(times) x));
        end if;
        for col in
            select a.attname
              from pg_attribute a
             where a.attrelid = format('%I.%I', t.table_schema, t.table_name)::regclass
               and a.attnum > 0 and not a.attisdropped
               and (a.attname = 'count' or a.attname like '%\_count')
               and a.atttypid in ('smallint'::regtype, 'integer'::regtype, 'bigint'::regtype, 'numeric'::regtype,
                                  'real'::regtype, 'double precision'::regtype)
        loop
            -- A count below 0 was never a count: it reads as none counted.
            execute format('update %I.%I set %I = 0 where %I < 0', t.table_schema, t.table_name, col, col);
            execute format('alter table %I.%I drop constraint if exists %I', t.table_schema, t.table_name,
                           t.table_name || '_' || col || '_not_negative');
            execute format('alter table %I.%I add constraint %I check (%I >= 0)', t.table_schema, t.table_name,
                           t.table_name || '_' || col || '_not_negative', col);
        end loop;
    end loop;
end
$$;
revoke all on function private.client_written_tables(), private.hold_client_written_columns() from public;

select private.hold_client_written_columns();
