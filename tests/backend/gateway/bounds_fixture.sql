-- Data of the gateway bounds tests, on top of the gateway fixture: public items with many notes
-- each (an embed that goes back and forth between them grows exponentially with its depth), a
-- function that sleeps (a request whose client goes away), and two storage buckets.

insert into public.gw_items (id, title, visibility)
select 'bound-' || i, 'bound item ' || i, 'public' from generate_series(1, 6) i;
insert into public.gw_notes (item_id, body)
select 'bound-' || i, 'note ' || n from generate_series(1, 6) i, generate_series(1, 14) n;

create function public.gw_sleep(seconds double precision) returns void
language sql volatile as $$ select pg_sleep(seconds) $$;
grant execute on function public.gw_sleep(double precision) to anon, authenticated, service_role;

-- A public bucket with no limit of its own (large objects to stream back), and one with a
-- 10 MiB limit (uploads beyond it are refused from their header). The tests upload with the
-- service role.
insert into storage.buckets (id, name, public) values ('bounds-big', 'bounds-big', true);
insert into storage.buckets (id, name, public, file_size_limit) values ('bounds-small', 'bounds-small', true, 10485760);
