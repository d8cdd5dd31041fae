-- Linking a deck to a master deck (and a card to a master card, which keeps the card's image
-- when the card goes) is catalogue administration: only owners, and the worker as the service
-- role, may set or change the link, whoever owns the deck. The trigger's argument names the
-- link column.

create or replace function private.guard_master_link() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    column_name text := tg_argv[0];
    proposed    text := to_jsonb(new) ->> column_name;
begin
    if current_user in ('anon', 'authenticated') and not private.is_owner() then
        if (tg_op = 'INSERT' and proposed is not null)
           or (tg_op = 'UPDATE' and proposed is distinct from to_jsonb(old) ->> column_name) then
            raise exception 'Only owners may link % to a master.', tg_table_name
                using errcode = '42501';
        end if;
    end if;
    return new;
end
$$;

create trigger decks_guard_master before insert or update on public.decks
    for each row execute function private.guard_master_link('master_id');
create trigger deck_cards_guard_master before insert or update on public.deck_cards
    for each row execute function private.guard_master_link('master_card_id');
