-- Tables and functions of the gateway conformance tests, applied after the backend schema.
-- They use the shapes the client relies on (text ids, a to-one relation under an alias, a
-- composite unique key for upserts, row-level security by owner) without depending on the
-- application's own migrations.

create table public.gw_owners (
    id         text primary key default gen_random_uuid()::text,
    name       text not null,
    created_at timestamptz not null default now()
);

create table public.gw_items (
    id         text primary key default gen_random_uuid()::text,
    owner_id   text references public.gw_owners (id),
    user_id    uuid default auth.uid(),
    title      text not null,
    topic      text,
    score      integer,
    price      double precision,
    is_active  boolean not null default true,
    visibility text not null default 'public',
    meta       jsonb,
    created_at timestamptz not null default now(),
    unique (owner_id, title)
);

create table public.gw_notes (
    id      bigserial primary key,
    item_id text not null references public.gw_items (id) on delete cascade,
    body    text not null
);

alter table public.gw_owners enable row level security;
alter table public.gw_items enable row level security;
alter table public.gw_notes enable row level security;

create policy gw_owners_read on public.gw_owners for select to anon, authenticated using (true);
create policy gw_owners_write on public.gw_owners for insert to authenticated with check (true);

create policy gw_items_read on public.gw_items for select to anon, authenticated
    using (visibility = 'public' or user_id = auth.uid());
create policy gw_items_insert on public.gw_items for insert to authenticated with check (user_id = auth.uid());
create policy gw_items_update on public.gw_items for update to authenticated
    using (user_id = auth.uid()) with check (user_id = auth.uid());
create policy gw_items_delete on public.gw_items for delete to authenticated using (user_id = auth.uid());

create policy gw_notes_read on public.gw_notes for select to anon, authenticated using (true);
create policy gw_notes_insert on public.gw_notes for insert to authenticated with check (true);

grant select on public.gw_owners, public.gw_items, public.gw_notes to anon;
grant select, insert, update, delete on public.gw_owners, public.gw_items, public.gw_notes to authenticated;
grant all on public.gw_owners, public.gw_items, public.gw_notes to service_role;
grant usage on sequence public.gw_notes_id_seq to authenticated, service_role;

create function public.gw_sum(a integer, b integer default 0) returns integer
language sql immutable as $$ select a + b $$;

create function public.gw_search(q text, max_rows integer default 50) returns setof public.gw_items
language sql stable as $$
    select * from public.gw_items where title ilike '%' || q || '%' order by title limit max_rows
$$;

create function public.gw_whoami() returns json
language sql stable as $$
    select json_build_object('uid', auth.uid(), 'role', current_user,
                             'owner', coalesce(auth.jwt() -> 'app_metadata' ->> 'role', ''))
$$;

create function public.gw_fail(reason text) returns void
language plpgsql as $$ begin raise exception '%', reason; end $$;

create function public.gw_touch(item text) returns void
language sql as $$ update public.gw_items set score = coalesce(score, 0) + 1 where id = item $$;

grant execute on function public.gw_sum(integer, integer), public.gw_search(text, integer), public.gw_whoami(),
    public.gw_fail(text), public.gw_touch(text) to anon, authenticated, service_role;
