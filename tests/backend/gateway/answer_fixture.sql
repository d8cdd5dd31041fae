-- Data of the answer-size tests: public decks and their cards, where one card holds a 7 MiB
-- question and one deck twenty cards of 40 kB (a select that repeats or fans out these asks for
-- hundreds of MiB), cards whose questions make answers of chosen lengths, and a value of every
-- class for every column type.

create table public.ab_decks (
    id    text primary key,
    title text not null
);
create table public.ab_cards (
    id       text primary key,
    deck_id  text not null references public.ab_decks (id),
    question text not null
);
alter table public.ab_decks enable row level security;
alter table public.ab_cards enable row level security;
create policy ab_decks_read on public.ab_decks for select to anon, authenticated using (true);
create policy ab_cards_read on public.ab_cards for select to anon, authenticated using (true);
create policy ab_cards_write on public.ab_cards for all to service_role using (true) with check (true);
grant select on public.ab_decks, public.ab_cards to anon, authenticated, service_role;
grant insert, delete on public.ab_cards to service_role;

insert into public.ab_decks values ('big', 'one huge card'), ('fan', 'twenty cards'), ('edge', 'answers of chosen lengths');
insert into public.ab_cards values ('huge', 'big', repeat('q', 7 * 1024 * 1024)), ('small', 'edge', 'What is two and two?');
insert into public.ab_cards select 'fan-' || lpad(i::text, 2, '0'), 'fan', repeat(chr(96 + i), 40000) from generate_series(1, 20) i;

-- Cards and their decks whose texts stay within the bound each, but not always together: a card
-- with its deck under `question,ab_decks(title)` is 41 bytes more than both texts.
insert into public.ab_decks values ('split-in', repeat('t', 25495)), ('split-out', repeat('t', 25496));
insert into public.ab_cards values ('split-in', 'split-in', repeat('s', 40000)), ('split-out', 'split-out', repeat('s', 40000));

-- One row of text of a chosen length, as a set-returning function's answer.
create function public.ab_rows(size integer) returns table (question text)
language sql immutable as $$ select repeat('x', size) $$;
grant execute on function public.ab_rows(integer) to anon, authenticated, service_role;

-- A JSON array of n objects, as a function's answer.
create function public.ab_objects(n integer) returns json
language sql immutable as $$ select coalesce(json_agg(json_build_object('n', i)), '[]') from generate_series(1, n) i $$;
grant execute on function public.ab_objects(integer) to anon, authenticated, service_role;

-- Text of a chosen length, as a function's answer.
create function public.ab_text(size integer) returns text
language sql immutable as $$ select repeat('x', size) $$;
grant execute on function public.ab_text(integer) to anon, authenticated, service_role;

-- Every column type of the exposed schema (its tables, views and functions), and the types the
-- gateway gives a widest text of their own, each as one column of ab_values (ab_value_columns
-- names its type), holding every value class the type takes: control characters, quotes and
-- backslashes, multibyte and long text, and the widest text each type prints. A type new to the
-- schema is covered without a change here.
create table public.ab_value_columns (col text primary key, type text not null);
create table public.ab_value_classes (class text primary key, value text not null);
insert into public.ab_value_classes values
    ('control', repeat(chr(1), 3000) || (select string_agg(chr(i), '') from generate_series(1, 31) i)),
    ('quotes', repeat('"\', 3000)),
    ('multibyte', repeat('é€😀', 1000)),
    ('long', repeat('x', 20000)),
    ('object', '{"k' || chr(1) || '\"": "' || repeat('\u0001', 500) || '\"\\", "n": [-1.7976931348623157e300, "é😀"]}'),
    ('array', '{"' || repeat(chr(1), 200) || '","\"\\","é😀"}'),
    ('time array', '{"294276-12-31 23:59:59.999999","4713-12-31 23:59:59.999999 BC"}'),
    ('smallest bigint', '-9223372036854775808'),
    ('smallest integer', '-2147483648'),
    ('smallest smallint', '-32768'),
    ('tiny double', '-2.2250738585072014e-308'),
    ('huge double', '-1.7976931348623157e+308'),
    ('tiny real', '-1.1754944e-38'),
    ('huge real', '-3.4028235e+38'),
    ('minus infinity', '-infinity'),
    ('not a number', 'NaN'),
    ('long numeric', '-1e-16383'),
    ('late timestamp', '294276-12-31 23:59:59.999999'),
    ('early timestamp', '4713-12-31 23:59:59.999999 BC'),
    ('late date', '5874897-12-31'),
    ('time with offset', '23:59:59.999999-15:59'),
    ('long interval', '-177999999 years -11 mons -2147483648 days -2147483648:59:59.999999'),
    ('uuid', 'ffffffff-ffff-ffff-ffff-ffffffffffff'),
    ('false', 'false');

do $$
declare
    types text[];
    columns text := '';
    col record;
    val record;
begin
    select array_agg(t order by t) into types from (
        select format_type(a.atttypid, a.atttypmod) as t
        from pg_catalog.pg_attribute a
        join pg_catalog.pg_class c on c.oid = a.attrelid
        join pg_catalog.pg_namespace n on n.oid = c.relnamespace
        where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'p', 'f') and a.attnum > 0 and not a.attisdropped
          and c.relname not like 'ab\_%'
        union
        select format_type(k.t, null)
        from pg_catalog.pg_proc p
        join pg_catalog.pg_namespace n on n.oid = p.pronamespace
        cross join lateral unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) as k(t)
        join pg_catalog.pg_type ty on ty.oid = k.t
        where n.nspname = 'public' and ty.typtype <> 'p'
        union
        select unnest(array['smallint', 'real', 'oid', 'date', 'time without time zone', 'time with time zone',
                            'timestamp without time zone', 'interval', 'numeric', 'json', 'text[]',
                            'timestamp with time zone[]'])) as s;
    for i in 1 .. cardinality(types) loop
        insert into public.ab_value_columns values ('c' || i, types[i]);
        columns := columns || format(', c%s %s', i, types[i]);
    end loop;
    execute 'create table public.ab_values (id text primary key, col text not null, pad text not null default ''''' || columns || ')';
    for col in select * from public.ab_value_columns loop
        insert into public.ab_values (id, col) values (col.col || '-null', col.col);
        for val in select * from public.ab_value_classes loop
            begin
                execute format('insert into public.ab_values (id, col, %I) values ($1, $2, $3::%s)', col.col, col.type)
                    using col.col || '-' || replace(val.class, ' ', '-'), col.col, val.value;
            exception when others then
                null;  -- a value the type does not take
            end;
        end loop;
    end loop;
end
$$;
alter table public.ab_values enable row level security;
create policy ab_values_read on public.ab_values for select to anon, authenticated using (true);
grant select on public.ab_values to anon, authenticated;

-- Rows that cost their reader work, counted: each row the policy passes waits five milliseconds
-- and takes a number of ab_slow_reads (which a rollback keeps). The first row with its deck is a
-- few bytes over the small bound, though neither its own text nor its deck's passes it; the
-- thousands after it (in the order they were written) are short and name no deck.
create sequence public.ab_slow_reads;
create function public.ab_slow_read() returns boolean
language sql volatile as $$ select nextval('public.ab_slow_reads') > 0 from pg_sleep(0.005) $$;
create table public.ab_slow (
    id      integer primary key,
    deck_id text references public.ab_decks (id),
    note    text not null
);
alter table public.ab_slow enable row level security;
create policy ab_slow_read on public.ab_slow for select to anon, authenticated using (public.ab_slow_read());
grant select on public.ab_slow to anon, authenticated;
grant usage on sequence public.ab_slow_reads to anon, authenticated;
insert into public.ab_decks values ('slow', repeat('t', 32600));
insert into public.ab_slow values (1, 'slow', repeat('n', 33000));
insert into public.ab_slow select i, null, '' from generate_series(2, 5001) i;
analyze public.ab_slow;

-- A table of no columns: its rows are objects of one member, "_empty".
create table public.ab_nothing ();
grant select on public.ab_nothing to anon;
insert into public.ab_nothing default values;
