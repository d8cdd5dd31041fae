-- Columns the server sets, whatever a client sends.
--
-- A row's creation time is the time the server stored it: lists are ordered by it (the catalogue,
-- the job queue and its list, reports, goals), so a time a client makes up would put its row
-- above or below every other for good. A signed-in client's insert gets now() (and its update
-- keeps the stored time); the service role (the worker, the seed) writes what it means to.
--
-- A deck's card count and byte size are counts: none is below 0, and a row that holds such a
-- value has it replaced by what the deck holds (its cards counted, an unknown size).

create or replace function private.keep_server_times() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user in ('anon', 'authenticated') then
        if tg_op = 'INSERT' then
            new.created_at := now();
            new.updated_at := now();
        else
            new.created_at := old.created_at;
        end if;
    end if;
    return new;
end
$$;
revoke all on function private.keep_server_times() from public;

do $$
declare
    t text;
begin
    foreach t in array array['decks', 'deck_cards', 'deck_ratings', 'deck_reports', 'generation_jobs',
                             'user_goals', 'user_goal_decks']
    loop
        execute format('drop trigger if exists %I on public.%I', t || '_server_times', t);
        execute format('create trigger %I before insert or update on public.%I '
                       'for each row execute function private.keep_server_times()', t || '_server_times', t);
    end loop;
end
$$;

update public.decks d
   set card_count = (select count(*) from public.deck_cards c where c.deck_id = d.id)
 where d.card_count < 0;
update public.decks set byte_size = null where byte_size < 0;
alter table public.decks drop constraint if exists decks_card_count_not_negative;
alter table public.decks add constraint decks_card_count_not_negative check (card_count >= 0);
alter table public.decks drop constraint if exists decks_byte_size_not_negative;
alter table public.decks add constraint decks_byte_size_not_negative check (byte_size >= 0);
