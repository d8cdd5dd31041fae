-- Data of the memory budget tests, on top of the gateway fixture: notes anyone may read and write,
-- one of them a 6 MiB text (an answer larger than the socket buffers hold).
create table public.budget_notes (
    id      bigint primary key,
    payload jsonb,
    body    text
);
alter table public.budget_notes enable row level security;
create policy budget_notes_read on public.budget_notes for select to anon, authenticated using (true);
create policy budget_notes_write on public.budget_notes for insert to anon, authenticated with check (true);
grant select, insert on public.budget_notes to anon, authenticated, service_role;
insert into public.budget_notes (id, body) values (0, repeat('a', 6 * 1024 * 1024));

-- A remote procedure whose argument is parsed from the call's body.
create function public.budget_count(payload jsonb) returns integer language sql as 'select jsonb_array_length(payload)';
grant execute on function public.budget_count(jsonb) to anon, authenticated, service_role;
