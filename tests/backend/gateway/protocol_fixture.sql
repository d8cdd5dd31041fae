-- Tables and functions of the gateway protocol tests, applied after the backend schema: a table
-- whose column name holds a double quote, rows with known bounds, and set-returning, table-
-- returning, scalar-set and volatile functions. Open to every role: these tests are about the
-- query language, not about access rules.

create table public.gp_marks (
    id       integer primary key,
    "we""ird" text,
    label    text not null default 'plain',
    note     text,
    at       timestamptz,
    gone     text
);

insert into public.gp_marks (id, "we""ird", label, at) values
    (1, 'q1', 'a', '2026-01-01T00:00:00Z'),
    (2, 'q2', 'b', '2026-01-02T00:00:00Z'),
    (3, 'q3', 'c', '2026-01-03T00:00:00Z'),
    (4, 'q4', 'd', '2026-01-04T00:00:00Z'),
    (5, 'q5', 'e', '2026-01-05T00:00:00Z');

grant select, insert, update, delete on public.gp_marks to anon, authenticated, service_role;

create function public.gp_marks_from(low integer default 0) returns setof public.gp_marks
language sql stable as $$ select * from public.gp_marks where id >= low order by id $$;

create function public.gp_pairs(n integer) returns table (k integer, v text)
language sql immutable as $$ select g, 'v' || g from generate_series(1, n) as g $$;

create function public.gp_numbers(n integer) returns setof integer
language sql immutable as $$ select generate_series(1, n) $$;

create function public.gp_bump() returns setof public.gp_marks
language sql volatile as $$ update public.gp_marks set note = 'bumped' where id = 1 returning * $$;

create function public.gp_volatile_read() returns integer
language sql volatile as $$ select 1 $$;

grant execute on function public.gp_marks_from(integer), public.gp_pairs(integer), public.gp_numbers(integer),
    public.gp_bump(), public.gp_volatile_read() to anon, authenticated, service_role;
