-- A deck's category is at most 1024 bytes. The browse procedures read it for every page and the
-- goal index keeps its first levels in indexed rows, whose keys a longer category could push past
-- what an index row holds, failing the deck's own write; category paths the application writes
-- are a few levels of short names. Rows stored before are kept as they are.
alter table public.decks drop constraint if exists decks_category_at_most_1024_bytes;
alter table public.decks add constraint decks_category_at_most_1024_bytes
    check (octet_length(category) <= 1024) not valid;
