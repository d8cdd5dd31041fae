-- Data of the tests that send each kind of request (across a database restart, counting round
-- trips): a table anonymous callers may write and a bucket to upload to.

create table public.request_notes (
    id    bigint primary key,
    title text
);
alter table public.request_notes enable row level security;
create policy request_notes_insert on public.request_notes for insert to anon, authenticated with check (true);
grant insert on public.request_notes to anon, authenticated, service_role;

insert into storage.buckets (id, name, public) values ('request-any', 'request-any', true);
