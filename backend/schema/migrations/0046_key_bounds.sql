-- Every text a client writes that is a key or an id has a size bound in the table itself, whoever
-- writes the row. An id travels with every change of its row (realtime notifications, job claims,
-- storage names made from it) and sits in an index, so a client's 4 KB id costs every reader of
-- the row; past the index's own limit the write fails with an error no client can act on.
--
-- Which columns: on every table the client roles may insert into or update, each column of a text
-- type that belongs to a primary key, a unique key or a foreign key, or is named "id", "…_id" or
-- "…_key". The bound, in bytes:
--   256   for ids: a column named "id" or "…_id", or one of a primary or foreign key. The
--         application's ids are uuids and short slugs; the job queue's ids had this bound already.
--   1024  for another key, e.g. a storage object's name (a path made of a folder and ids);
--   512   for one of several such columns of one unique key (category_domains' language, skill
--         and domain), so the whole key stays well inside what one index entry holds (2,704 bytes).
-- Rows stored before this bound are left as they are (not valid); every new or changed row is held
-- to it.
do $$
declare
    col record;
    bound integer;
    constraint_name text;
begin
    for col in
        with writable as (
            select distinct c.oid
              from pg_class c
             cross join lateral aclexplode(coalesce(c.relacl, acldefault('r', c.relowner))) a
              join pg_roles r on r.oid = a.grantee
             where c.relkind in ('r', 'p') and r.rolname in ('anon', 'authenticated')
               and a.privilege_type in ('INSERT', 'UPDATE')
        ),
        keyed as (
            select k.conrelid as rel, a.attnum, k.contype, k.conkey
              from pg_constraint k
             cross join lateral unnest(k.conkey) a(attnum)
             where k.contype in ('p', 'u', 'f')
        )
        select c.oid as rel, c.relname, a.attname, a.attnum,
               a.attname = 'id' or a.attname like '%\_id'
                   or exists (select 1 from keyed k where k.rel = c.oid and k.attnum = a.attnum and k.contype in ('p', 'f')) as is_id,
               -- The most columns of one unique key this one shares with other non-id text columns.
               coalesce((select max((select count(*) from unnest(k.conkey) n(attnum)
                                       join pg_attribute b on b.attrelid = c.oid and b.attnum = n.attnum
                                      where b.atttypid in ('text'::regtype, 'varchar'::regtype, 'bpchar'::regtype)
                                        and b.attname <> 'id' and b.attname not like '%\_id'))
                           from keyed k where k.rel = c.oid and k.attnum = a.attnum and k.contype = 'u'), 1) as key_width
          from writable w
          join pg_class c on c.oid = w.oid
          join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
         where a.atttypid in ('text'::regtype, 'varchar'::regtype, 'bpchar'::regtype)
           and (a.attname = 'id' or a.attname like '%\_id' or a.attname like '%\_key'
                or exists (select 1 from keyed k where k.rel = c.oid and k.attnum = a.attnum))
    loop
        bound := case when col.is_id then 256 when col.key_width > 1 then 512 else 1024 end;
        constraint_name := left(format('%s_%s_at_most_%s_bytes', col.relname, col.attname, bound), 63);
        if not exists (select 1 from pg_constraint where conrelid = col.rel and conname = constraint_name) then
            execute format('alter table %s add constraint %I check (octet_length(%I) <= %s) not valid',
                           col.rel::regclass, constraint_name, col.attname, bound);
        end if;
    end loop;
end
$$;
