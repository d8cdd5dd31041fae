-- pg_temp.widest_row_failures(): walks every table the client roles may insert into or update (as the
-- catalogue's privileges say) and answers one line for each way its widest row fails. Run it in a
-- transaction that is rolled back: it puts every such table into the realtime publication, so each
-- write also notifies, and writes rows as the superuser (side effects run, row policies do not).
--
-- A table's keys and ids: its text columns of a primary, unique or foreign key, or named "id",
-- "…_id" or "…_key". Each must hold a size bound, a check "octet_length(column) <= N". The widest
-- row fills each of them with exactly N bytes that do not compress (the widest index entry): mostly
-- control characters (the widest JSON), else multibyte text, else plain letters and digits (the
-- first the table takes); its other free text columns get 2 kB of the same; a foreign key holds its parent's widest value. That row must be inserted
-- and updated, a job row claimed by the worker's claim procedure, and one byte more in any bounded
-- column refused by its check.
-- Exactly `bytes` bytes that do not compress, of one class: the hexadecimal digits of a stream of
-- hashes, the digits 0-9 turned into control characters (1 to 10) or two-byte letters, or left.
create or replace function pg_temp.noise(bytes integer, class text) returns text
language plpgsql
as $$
declare
    hex text;
    out text;
begin
    select string_agg(md5(g::text || random()::text), '' order by g) into hex from generate_series(0, bytes / 32) g;
    out := case class
               when 'control characters' then translate(hex, '0123456789', chr(1) || chr(2) || chr(3) || chr(4) || chr(5) || chr(6) || chr(7) || chr(8) || chr(9) || chr(10))
               when 'multibyte text' then translate(hex, '0123456789', 'ÀÁÂÃÄÅÆÇÈÉ')
               else hex end;
    out := left(out, bytes);
    while octet_length(out) > bytes loop
        out := left(out, -1);
    end loop;
    return out || repeat('x', bytes - octet_length(out));
end
$$;

create or replace function pg_temp.widest_row_failures() returns setof text
language plpgsql
as $$
declare
    tb record;
    co record;
    cls text;
    pending regclass[];
    done regclass[] := '{}';
    progress boolean;
    cols text[];
    vals text[];
    bounded text[];
    bounds integer[];
    wide jsonb := '{}';        -- "table.column.class" -> the value written
    errors text[];
    ok boolean;
    loc tid;
    v text;
    claimed text;
    bound integer;
    n integer;
begin
    create temp table if not exists pg_temp.writable (rel regclass primary key);
    insert into pg_temp.writable
    select distinct c.oid::regclass
      from pg_class c
     cross join lateral aclexplode(coalesce(c.relacl, acldefault('r', c.relowner))) a
      join pg_roles r on r.oid = a.grantee
     where c.relkind in ('r', 'p') and r.rolname in ('anon', 'authenticated') and a.privilege_type in ('INSERT', 'UPDATE')
    on conflict do nothing;

    for tb in select w.rel from pg_temp.writable w
              where not exists (select 1 from pg_publication_tables p
                                 where p.pubname = 'supabase_realtime'
                                   and format('%I.%I', p.schemaname, p.tablename)::regclass = w.rel)
    loop
        execute format('alter publication supabase_realtime add table %s', tb.rel);
    end loop;

    select array_agg(rel) into pending from pg_temp.writable;
    loop
        progress := false;
        for tb in
            select w.rel from unnest(pending) w(rel)
             where w.rel <> all (done)
               -- parents first: every writable table it refers to is done
               and not exists (select 1 from pg_constraint k
                                where k.conrelid = w.rel and k.contype = 'f' and k.confrelid <> w.rel
                                  and k.confrelid::regclass in (select rel from pg_temp.writable)
                                  and k.confrelid::regclass <> all (done))
        loop
            progress := true;
            done := done || tb.rel;
            errors := '{}';
            ok := false;
            -- Rows already there whose key is not ours (a settings row keyed 1) would collide.
            if not exists (select 1 from pg_constraint k join pg_attribute a on a.attrelid = k.conrelid and a.attnum = any (k.conkey)
                            where k.conrelid = tb.rel and k.contype = 'p' and a.atttypid = 'text'::regtype) then
                execute format('delete from %s', tb.rel);
            end if;
            foreach cls in array array['control characters', 'multibyte text', 'plain letters'] loop
                cols := '{}'; vals := '{}'; bounded := '{}'; bounds := '{}';
                for co in
                    select a.attname::text as name, a.attnum, a.atttypid, a.attnotnull,
                           a.atthasdef or a.attidentity <> '' or a.attgenerated <> '' as has_default,
                           a.atttypid in ('text'::regtype, 'varchar'::regtype, 'bpchar'::regtype) as is_text,
                           (select substring(pg_get_constraintdef(k.oid) from 'octet_length\(.*\) <= (\d+)')::integer
                              from pg_constraint k
                             where k.conrelid = tb.rel and k.contype = 'c' and k.conkey = array[a.attnum]
                               and pg_get_constraintdef(k.oid) ~ 'octet_length'
                             limit 1) as bound,
                           (select format('%s.%s', k.confrelid::regclass, f.attname)
                              from pg_constraint k
                              join pg_attribute f on f.attrelid = k.confrelid and f.attnum = k.confkey[1]
                             where k.conrelid = tb.rel and k.contype = 'f' and k.conkey = array[a.attnum]
                             limit 1) as parent,
                           a.attname = 'id' or a.attname like '%\_id' or a.attname like '%\_key'
                               or exists (select 1 from pg_constraint k
                                           where k.conrelid = tb.rel and k.contype in ('p', 'u', 'f') and a.attnum = any (k.conkey)) as is_key,
                           exists (select 1 from pg_constraint k
                                    where k.conrelid = tb.rel and k.contype = 'c' and a.attnum = any (k.conkey)
                                      and pg_get_constraintdef(k.oid) !~ 'octet_length') as checked
                      from pg_attribute a
                     where a.attrelid = tb.rel and a.attnum > 0 and not a.attisdropped and a.attgenerated = ''
                     order by a.attnum
                loop
                    v := null;
                    if co.is_text and co.is_key and co.bound is null then
                        if cls = 'control characters' then
                            return next format('%s.%s: a key or id without a size bound', tb.rel, co.name);
                        end if;
                        continue;
                    end if;
                    if co.parent is not null then
                        v := wide ->> (co.parent || '.' || cls);
                        if v is null then v := wide ->> (co.parent || '.any'); end if;
                        if v is null then
                            -- A parent the clients do not write: one of its rows.
                            execute format('select %I::text from %s limit 1', split_part(co.parent, '.', 3),
                                           substring(co.parent from '^(.*)\.[^.]*$')) into v;
                        end if;
                    elsif co.is_text and co.bound is not null then
                        if co.bound > 1024 then
                            return next format('%s.%s: a bound of %s bytes, more than an index entry holds with room', tb.rel, co.name, co.bound);
                        end if;
                        v := pg_temp.noise(co.bound, cls);
                    elsif co.is_text and not co.checked and not co.is_key then
                        v := pg_temp.noise(2048, cls);
                    elsif co.attnotnull and not co.has_default then
                        v := case when co.is_text then 'x'
                                  when co.atttypid = 'uuid'::regtype then gen_random_uuid()::text
                                  when co.atttypid in ('json'::regtype, 'jsonb'::regtype) then '{}'
                                  when co.atttypid = 'boolean'::regtype then 'true'
                                  when co.atttypid in ('timestamptz'::regtype, 'timestamp'::regtype, 'date'::regtype) then now()::text
                                  else '1' end;
                    end if;
                    if v is null then continue; end if;
                    cols := cols || quote_ident(co.name);
                    vals := vals || v;
                    if co.is_text and co.bound is not null and co.parent is null then
                        bounded := bounded || co.name;
                        bounds := bounds || co.bound;
                    end if;
                end loop;

                begin
                    execute format('insert into %s (%s) values (%s) returning ctid', tb.rel, array_to_string(cols, ', '),
                                   (select string_agg(quote_literal(x), ', ') from unnest(vals) x))
                       into loc;
                    -- An update carries the row twice (as it is and as it was).
                    execute format('update %s set %s where ctid = $1 returning ctid', tb.rel,
                                   (select string_agg(format('%s = %s', x, x), ', ') from unnest(cols) x))
                       using loc into loc;
                    if tb.rel = 'public.generation_jobs'::regclass then
                        select g.id, coalesce(g.job_type, '') into v, claimed from public.generation_jobs g where g.ctid = loc;
                        execute 'set local role service_role';
                        select g.id into claimed from public.claim_generation_job(repeat('w', 256), array[claimed]) g;
                        reset role;
                        if claimed is distinct from v then
                            raise exception 'the claim did not take the widest job';
                        end if;
                    end if;
                    ok := true;
                exception when others then
                    reset role;
                    errors := errors || format('%s: %s', cls, sqlerrm);
                end;
                if ok then
                    for n in 1 .. coalesce(array_length(cols, 1), 0) loop
                        wide := wide || jsonb_build_object(format('%s.%s.%s', tb.rel, trim(both '"' from cols[n]), cls), vals[n]);
                        wide := wide || jsonb_build_object(format('%s.%s.any', tb.rel, trim(both '"' from cols[n])), vals[n]);
                    end loop;
                    -- One byte more in any bounded column is refused by its bound.
                    for n in 1 .. coalesce(array_length(bounded, 1), 0) loop
                        begin
                            execute format('insert into %s (%s) values (%s)', tb.rel, array_to_string(cols, ', '),
                                           (select string_agg(quote_literal(case when quote_ident(bounded[n]) = x.col then x.val || 'k' else x.val end), ', ')
                                              from unnest(cols, vals) x(col, val)));
                            return next format('%s.%s: a value of %s bytes was stored', tb.rel, bounded[n], bounds[n] + 1);
                        exception when check_violation then
                            null;
                        when others then
                            return next format('%s.%s: a value of %s bytes: %s', tb.rel, bounded[n], bounds[n] + 1, sqlerrm);
                        end;
                    end loop;
                    exit;
                end if;
            end loop;
            if not ok then
                return next format('%s: its widest row was not written (%s)', tb.rel, array_to_string(errors, '; '));
            end if;
        end loop;
        exit when not progress;
    end loop;
    for tb in select w.rel from unnest(pending) w(rel) where w.rel <> all (done) loop
        return next format('%s: its parents were never written', tb.rel);
    end loop;
end
$$;
