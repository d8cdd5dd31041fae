-- Data of the answer-size tests: public decks and their cards, where one card holds a 7 MiB
-- question and one deck twenty cards of 40 kB (a select that repeats or fans out these asks for
-- hundreds of MiB), and cards whose questions make answers of chosen lengths.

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

-- Text of a chosen length, as a function's answer.
create function public.ab_text(size integer) returns text
language sql immutable as $$ select repeat('x', size) $$;
grant execute on function public.ab_text(integer) to anon, authenticated, service_role;
