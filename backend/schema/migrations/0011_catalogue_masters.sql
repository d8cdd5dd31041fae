-- Linking a deck to a master deck is catalogue administration: only owners (and the worker,
-- as the service role) may set or change a deck's master, whoever owns the deck. A user's own
-- edits of their deck leave the link as it was only when they do not try to change it.

create or replace function private.guard_deck_master() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user in ('anon', 'authenticated') and not private.is_owner() then
        if (tg_op = 'INSERT' and new.master_id is not null)
           or (tg_op = 'UPDATE' and new.master_id is distinct from old.master_id) then
            raise exception 'Only owners may link a deck to a master deck.'
                using errcode = '42501';
        end if;
    end if;
    return new;
end
$$;
create trigger decks_guard_master before insert or update on public.decks
    for each row execute function private.guard_deck_master();

-- The same for the master link of a card, which keeps the card's image when the card goes.
create or replace function private.guard_card_master() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user in ('anon', 'authenticated') and not private.is_owner() then
        if (tg_op = 'INSERT' and new.master_card_id is not null)
           or (tg_op = 'UPDATE' and new.master_card_id is distinct from old.master_card_id) then
            raise exception 'Only owners may link a card to a master card.'
                using errcode = '42501';
        end if;
    end if;
    return new;
end
$$;
create trigger deck_cards_guard_master before insert or update on public.deck_cards
    for each row execute function private.guard_card_master();
