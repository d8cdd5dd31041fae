-- A goal's page of browse_decks_by_category read in its order.
--
-- The decks of a path P (lower case, levels joined by " > ") are those whose lower-case category is
-- P or starts with "P > ": exactly those whose first k levels, split at " > ", are P's k levels. For
-- paths of up to three levels (every path the goal index gives) the public decks are read from an
-- index of those first levels in page order (newest first, then by id), only as far as the page
-- reaches and without visiting the table, and a caller's own decks that are not public through an
-- index of their account's decks that are not public; the page is taken from the two, and only its own rows are read whole.
-- So a page costs the entries before it, not a sort of the whole goal. Deeper paths and the
-- "mine" scope keep the statement they had.

create or replace function private.browse_category_head(category text, levels integer) returns text
language sql immutable parallel safe
as $$
    select pg_catalog.array_to_string((pg_catalog.regexp_split_to_array(category, ' > '))[1:levels], ' > ')
$$;

create index if not exists decks_browse_head1_idx
    on public.decks (private.browse_category_head(lower(category), 1), created_at desc, id) include (category)
    where visibility in ('public', 'curated');
create statistics if not exists public.decks_browse_head1_stats
    on (private.browse_category_head(lower(category), 1)) from public.decks;
create index if not exists decks_browse_head2_idx
    on public.decks (private.browse_category_head(lower(category), 2), created_at desc, id) include (category)
    where visibility in ('public', 'curated');
create statistics if not exists public.decks_browse_head2_stats
    on (private.browse_category_head(lower(category), 2)) from public.decks;
create index if not exists decks_browse_head3_idx
    on public.decks (private.browse_category_head(lower(category), 3), created_at desc, id) include (category)
    where visibility in ('public', 'curated');
create statistics if not exists public.decks_browse_head3_stats
    on (private.browse_category_head(lower(category), 3)) from public.decks;
create index if not exists decks_account_unlisted_idx
    on public.decks ((coalesce(nullif(owner_id, ''), user_id)), created_at desc, id)
    where visibility not in ('public', 'curated');

-- As before, with `path_levels` the levels of the path (0: none given). $1 the lower-case path,
-- $2 the LIKE pattern of its subcategories, $3 the search's patterns, $4 the caller's id, $5 the
-- limit, $6 the offset, $7 the word beginnings, $8 the fragments of the short words.
drop function if exists private.browse_decks_statement(boolean, integer, text, boolean, integer);
create or replace function private.browse_decks_statement(
    has_path boolean, search_words integer, mode text, has_prefixes boolean default false, fragments integer default 0,
    path_levels integer default 0)
returns text
language sql immutable
set search_path = pg_catalog
as $$
    with parts as (
        select 'select d.id, d.topic, d.difficulty, d.card_count, d.created_at, d.category, d.byte_size, '
            || 'd.visibility, d.owner_id, d.user_id, d.master_id, d.rating_avg, d.rating_count '
            || 'from public.decks d where true' as head,
               private.browse_search_condition(search_words, 3)
            || private.browse_short_condition(has_prefixes, fragments, 7, 8) as searched,
               ' and (lower(d.category) = $1 or lower(d.category) like $2)' as under_path,
               ' order by d.created_at desc, d.id limit $5 offset $6' as page,
               'select d.id, d.created_at from public.decks d where true' as ids,
               ' order by d.created_at desc, d.id limit $5::bigint + $6' as first_rows
    )
    select case
        when has_path and path_levels between 1 and 3 and mode in ('both', 'public') then
            'select d.id, d.topic, d.difficulty, d.card_count, d.created_at, d.category, d.byte_size, '
            || 'd.visibility, d.owner_id, d.user_id, d.master_id, d.rating_avg, d.rating_count '
            || 'from (select p.id, p.created_at from (('
            || p.ids
            || format(' and private.browse_category_head(lower(d.category), %s) = $1', path_levels)
            || ' and d.visibility in (''public'', ''curated'')'
            || p.searched
            || p.first_rows || ')'
            || case when mode = 'both' then
                   ' union all ('
                   || p.ids
                   || ' and coalesce(nullif(d.owner_id, ''''), d.user_id) = $4'
                   || ' and d.visibility not in (''public'', ''curated'')'
                   || format(' and private.browse_category_head(lower(d.category), %s) = $1', path_levels)
                   || p.searched
                   || p.first_rows || ')'
               else '' end
            || ') p order by p.created_at desc, p.id limit $5 offset $6) p '
            || 'join public.decks d on d.id = p.id order by p.created_at desc, p.id'
        else
            p.head
            || case when has_path then p.under_path else '' end
            || p.searched
            || case mode
                   when 'public' then ' and d.visibility in (''public'', ''curated'')'
                   when 'mine' then ' and coalesce(nullif(d.owner_id, ''''), d.user_id) = $4'
                   else ' and (d.visibility in (''public'', ''curated'') or coalesce(nullif(d.owner_id, ''''), d.user_id) = $4)'
               end
            || p.page
        end
      from parts p
$$;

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
    path  text := lower(regexp_replace(btrim(coalesce(category_path, '')), '\s*>\s*', ' > ', 'g'));
    terms record;
    mode  text := lower(btrim(coalesce(scope, 'both')));
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
    select * into terms from private.browse_search_terms(search);
    if private.browse_search_finds_nothing(terms.patterns, terms.prefixes, terms.fragments) then
        return;
    end if;
    return query execute private.browse_decks_statement(path <> '', cardinality(terms.patterns), mode,
                                                        cardinality(terms.prefixes) > 0, cardinality(terms.fragments),
                                                        case when path <> '' then cardinality(regexp_split_to_array(path, ' > ')) else 0 end)
        using path,
              private.like_escape(path) || ' > %',
              terms.patterns,
              private.uid(),
              least(greatest(coalesce(limit_count, 50), 0), 500),
              greatest(coalesce(offset_count, 0), 0),
              terms.prefixes,
              terms.fragments;
end
$$;

revoke all on function
    private.browse_category_head(text, integer),
    private.browse_decks_statement(boolean, integer, text, boolean, integer, integer)
from public;
grant execute on function
    private.browse_category_head(text, integer),
    private.browse_decks_statement(boolean, integer, text, boolean, integer, integer)
to anon, authenticated, service_role;
