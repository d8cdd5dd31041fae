-- Data of the gateway misuse tests: a table anonymous callers may write, a bucket of pictures
-- (one exact type and one family) and a bucket that takes any type. The tests upload with the
-- service role.

create table public.misuse_notes (
    id    bigint primary key,
    title text,
    body  text
);
alter table public.misuse_notes enable row level security;
create policy misuse_notes_insert on public.misuse_notes for insert to anon, authenticated with check (true);
grant insert on public.misuse_notes to anon, authenticated, service_role;

insert into storage.buckets (id, name, public, allowed_mime_types)
values ('misuse-pictures', 'misuse-pictures', true, array['image/png', 'audio/*']);
insert into storage.buckets (id, name, public) values ('misuse-any', 'misuse-any', true);
