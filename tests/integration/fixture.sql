-- Tables of the client's integration tests, applied after the backend schema: text ids, rows
-- owned through auth.uid(), a to-one relation for embedding and a composite key for upserts.

create table public.it_parents (
    id   text primary key default gen_random_uuid()::text,
    name text not null
);

create table public.it_rows (
    id         text primary key default gen_random_uuid()::text,
    user_id    uuid not null default auth.uid(),
    parent_id  text references public.it_parents (id),
    label      text not null,
    score      integer,
    created_at timestamptz not null default now(),
    unique (user_id, label)
);

alter table public.it_parents enable row level security;
alter table public.it_rows enable row level security;

create policy it_parents_read on public.it_parents for select to anon, authenticated using (true);
create policy it_parents_insert on public.it_parents for insert to authenticated with check (true);
create policy it_rows_own on public.it_rows for all to authenticated
    using (user_id = auth.uid()) with check (user_id = auth.uid());

grant select on public.it_parents to anon;
grant select, insert on public.it_parents to authenticated;
grant select, insert, update, delete on public.it_rows to authenticated;

create function public.it_add(a integer, b integer) returns integer
language sql immutable as $$ select a + b $$;

create function public.it_my_labels() returns setof text
language sql stable as $$ select label from public.it_rows where user_id = auth.uid() order by label $$;

grant execute on function public.it_add(integer, integer), public.it_my_labels() to anon, authenticated;
