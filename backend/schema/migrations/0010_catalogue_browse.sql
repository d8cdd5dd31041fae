-- Paging through a category newest first should cost the same however large the catalogue
-- grows: the decks of a page are found by walking the creation-time index (or the category
-- prefix index, for a small category) and stopping once the page is full. The statement is
-- built for the arguments at hand and planned with their values, so an empty path or search
-- adds no condition and a category prefix can use its index.
--
-- The procedure runs with its owner's rights and applies the visibility rule of its scope
-- itself: public and curated decks, or the caller's own, which the read policy of the decks
-- table allows as well (it allows more: shared decks and everything for owners). Under the
-- policy the planner could use neither index, because the category test is not leak-proof and
-- so has to wait until the policy has been checked on every row.

create index if not exists decks_created_at_id_idx on public.decks (created_at desc, id);

-- The statement browse_decks_by_category runs, with $1 the lower-case path, $2 the LIKE
-- pattern of its subcategories, $3 the search pattern, $4 the caller's id, $5 the limit and
-- $6 the offset. Kept apart so its plan can be examined.
create or replace function private.browse_decks_statement(has_path boolean, has_search boolean, mode text)
returns text
language sql immutable
set search_path = pg_catalog
as $$
    select 'select d.id, d.topic, d.difficulty, d.card_count, d.created_at, d.category, d.byte_size, '
        || 'd.visibility, d.owner_id, d.user_id, d.master_id, d.rating_avg, d.rating_count '
        || 'from public.decks d where true'
        || case when has_path
                then ' and (lower(d.category) = $1 or lower(d.category) like $2)'
                else '' end
        || case when has_search
                then ' and (d.topic ilike $3 or d.category ilike $3)'
                else '' end
        || case mode
               when 'public' then ' and d.visibility in (''public'', ''curated'')'
               when 'mine' then ' and coalesce(nullif(d.owner_id, ''''), d.user_id) = $4'
               else ' and (d.visibility in (''public'', ''curated'') or coalesce(nullif(d.owner_id, ''''), d.user_id) = $4)'
           end
        || ' order by d.created_at desc, d.id limit $5 offset $6'
$$;
revoke all on function private.browse_decks_statement(boolean, boolean, text) from public;
grant execute on function private.browse_decks_statement(boolean, boolean, text) to anon, authenticated, service_role;

create or replace function public.browse_decks_by_category(
    category_path text default null,
    scope         text default 'both',
    search        text default null,
    limit_count   integer default 50,
    offset_count  integer default 0)
returns table (id text, topic text, difficulty text, card_count integer, created_at timestamptz,
               category text, byte_size bigint, visibility text, owner_id text, user_id text,
               master_id text, rating_avg double precision, rating_count integer)
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    path    text := lower(regexp_replace(btrim(coalesce(category_path, '')), '\s*>\s*', ' > ', 'g'));
    needle  text := btrim(coalesce(search, ''));
    mode    text := lower(btrim(coalesce(scope, 'both')));
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
    return query execute private.browse_decks_statement(path <> '', needle <> '', mode)
        using path,
              private.like_escape(path) || ' > %',
              '%' || private.like_escape(needle) || '%',
              private.uid(),
              least(greatest(coalesce(limit_count, 50), 0), 500),
              greatest(coalesce(offset_count, 0), 0);
end
$$;
