-- The catalogue tests' older decks table: the decks table as an earlier database had it,
-- without the byte size, owner and rating average columns. Readable by everybody, no policies.

create table public.legacy_decks (like public.decks including defaults);
alter table public.legacy_decks drop column byte_size, drop column owner_id, drop column rating_avg;
grant select, insert, update, delete on public.legacy_decks to anon, authenticated;

insert into public.legacy_decks (id, topic, difficulty, card_count, category, visibility, user_id, master_id, rating_count, created_at)
values ('old-1', 'Old verbs', 'Beginner', 4, 'Languages > Spanish', 'public', 'someone', null, 0, now() - interval '2 days'),
       ('old-2', 'Old nouns', 'Advanced', 9, 'Languages > French', 'public', 'someone', 'm1', 0, now() - interval '1 day');
