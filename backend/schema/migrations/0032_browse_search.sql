-- Browse search by words: a search matches a deck when every one of its words, in any order,
-- occurs in the deck's category path or its title, ignoring case and accents ("french
-- vocabulary" finds "Languages > French > Vocabulary", "food" finds "Spanish food words", "cafe"
-- finds "Café"). A goal of the index matches through the decks below it that match, and counts
-- only those, so opening it with the same search lists the same decks.
--
-- Each word is a LIKE test on the folded text of the deck, and a trigram index on that text
-- serves every such test, so a search stays off a scan of the whole catalogue. The statements are
-- built for the number of words at hand (each word its own test the index can use) and take the
-- words' patterns as one array argument: the search text never becomes part of the SQL.

create extension if not exists pg_trgm with schema extensions;

-- Lower case without accents: precomposed Latin letters lose their marks, combining marks are
-- dropped, and ß, æ and œ are spelled out. Immutable, so an index can be built on it. Plain ASCII
-- text, most of the catalogue, skips the accent tables.
create or replace function private.browse_fold(value text) returns text
language sql immutable parallel safe
set search_path = pg_catalog
as $$
    select case when value ~ '^[[:ascii:]]*$' then lower(value)
           else replace(replace(replace(
               lower(regexp_replace(
                   translate(coalesce(value, ''),
                             'àáâãäåāăąÀÁÂÃÄÅĀĂĄçćĉċčÇĆĈĊČďđĎĐèéêëēĕėęěÈÉÊËĒĔĖĘĚĝğġģĜĞĠĢĥħĤĦìíîïĩīĭįıÌÍÎÏĨĪĬĮİĵĴķĶĺļľŀłĹĻĽĿŁñńņňÑŃŅŇòóôõöøōŏőÒÓÔÕÖØŌŎŐŕŗřŔŖŘśŝşšșŚŜŞŠȘţťŧțŢŤŦȚùúûüũūŭůűųÙÚÛÜŨŪŬŮŰŲŵŴýÿŷÝŸŶźżžŹŻŽ',
                             'aaaaaaaaaaaaaaaaaaccccccccccddddeeeeeeeeeeeeeeeeeegggggggghhhhiiiiiiiiiiiiiiiiiijjkkllllllllllnnnnnnnnoooooooooooooooooorrrrrrssssssssssttttttttuuuuuuuuuuuuuuuuuuuuwwyyyyyyzzzzzz'),
                   '[\u0300-\u036f]', '', 'g')),
               'ß', 'ss'), 'æ', 'ae'), 'œ', 'oe') end
$$;

-- What a search looks at in one deck: its category path and its title, folded.
create or replace function private.browse_search_text(category text, topic text) returns text
language sql immutable parallel safe
set search_path = pg_catalog
as $$
    select private.browse_fold(coalesce(category, '') || ' > ' || coalesce(topic, ''))
$$;

-- The LIKE patterns of a search's words (split at blanks and at the path separator ">"), each
-- word once; an empty array for a blank search. PL/pgSQL, like the statement builders below: its
-- plan is kept for the session, so a browse call pays nothing to parse it again.
create or replace function private.browse_search_patterns(search text) returns text[]
language plpgsql immutable parallel safe
set search_path = pg_catalog
as $$
begin
    if btrim(coalesce(search, '')) = '' then
        return '{}';
    end if;
    return (select coalesce(array_agg(distinct '%' || private.like_escape(w) || '%'), '{}')
              from regexp_split_to_table(private.browse_fold(search), '[[:space:]>]+') as w
             where w <> '');
end
$$;

-- Written through at every insert (no pending list): the catalogue is read far more often than
-- it grows, and a long pending list would slow every search until the next vacuum.
create index if not exists decks_browse_search_idx
    on public.decks using gin (private.browse_search_text(category, topic) extensions.gin_trgm_ops)
    with (fastupdate = off);

-- One LIKE test per word, the word's pattern taken from the array argument $n.
create or replace function private.browse_search_condition(search_words integer, arg integer) returns text
language plpgsql immutable
set search_path = pg_catalog
as $$
declare
    condition text := '';
begin
    for i in 1 .. coalesce(search_words, 0) loop
        condition := condition || format(' and private.browse_search_text(d.category, d.topic) like $%s[%s]', arg, i);
    end loop;
    return condition;
end
$$;

-- The statement browse_decks_by_category runs, with $1 the lower-case path, $2 the LIKE
-- pattern of its subcategories, $3 the patterns of the search's words, $4 the caller's id, $5
-- the limit and $6 the offset. Kept apart so its plan can be examined.
drop function if exists private.browse_decks_statement(boolean, boolean, text);
create or replace function private.browse_decks_statement(has_path boolean, search_words integer, mode text)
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
        || private.browse_search_condition(search_words, 3)
        || case mode
               when 'public' then ' and d.visibility in (''public'', ''curated'')'
               when 'mine' then ' and coalesce(nullif(d.owner_id, ''''), d.user_id) = $4'
               else ' and (d.visibility in (''public'', ''curated'') or coalesce(nullif(d.owner_id, ''''), d.user_id) = $4)'
           end
        || ' order by d.created_at desc, d.id limit $5 offset $6'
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
    path     text := lower(regexp_replace(btrim(coalesce(category_path, '')), '\s*>\s*', ' > ', 'g'));
    patterns text[] := private.browse_search_patterns(search);
    mode     text := lower(btrim(coalesce(scope, 'both')));
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
    return query execute private.browse_decks_statement(path <> '', cardinality(patterns), mode)
        using path,
              private.like_escape(path) || ' > %',
              patterns,
              private.uid(),
              least(greatest(coalesce(limit_count, 50), 0), 500),
              greatest(coalesce(offset_count, 0), 0);
end
$$;

-- The statement browse_goal_index runs, with $1 the patterns of the search's words, $2 the
-- caller's id, $3 the limit and $4 the offset: one entry per category of up to three levels under
-- which visible (and, with a search, matching) decks sit, with the number of those decks at or
-- below it and of distinct categories one level further down.
--
-- Like browse_decks_by_category, the procedure runs with its owner's rights and applies the
-- visibility rule itself (a subset of what the read policy of the decks table allows): under the
-- policy the planner could not use the search index, the LIKE test not being leak-proof.
create or replace function private.browse_goals_statement(search_words integer, mode text)
returns text
language sql immutable
set search_path = pg_catalog
as $$
    select 'with visible as ('
        || 'select regexp_split_to_array(regexp_replace(btrim(d.category), ''\s*>\s*'', '' > '', ''g''), '' > '') as segs '
        || 'from public.decks d where btrim(coalesce(d.category, '''')) <> '''''
        || private.browse_search_condition(search_words, 1)
        || case mode
               when 'public' then ' and d.visibility in (''public'', ''curated'')'
               when 'mine' then ' and coalesce(nullif(d.owner_id, ''''), d.user_id) = $2'
               else ' and (d.visibility in (''public'', ''curated'') or coalesce(nullif(d.owner_id, ''''), d.user_id) = $2)'
           end
        || '), entries as ('
        || 'select array_to_string(segs[1:3], '' > '') as path, segs[least(cardinality(segs), 3)] as name, segs[4] as child '
        || 'from visible) '
        || 'select e.path, min(e.name), count(*), count(distinct e.child) from entries e '
        || 'group by e.path order by count(*) desc, e.path limit $3 offset $4'
$$;

create or replace function public.browse_goal_index(
    scope        text default 'both',
    search       text default null,
    limit_count  integer default 24,
    offset_count integer default 0)
returns table (category_path text, display_name text, deck_count bigint, child_count bigint)
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    patterns text[] := private.browse_search_patterns(search);
    mode     text := lower(btrim(coalesce(scope, 'both')));
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
    return query execute private.browse_goals_statement(cardinality(patterns), mode)
        using patterns,
              private.uid(),
              least(greatest(coalesce(limit_count, 24), 0), 500),
              greatest(coalesce(offset_count, 0), 0);
end
$$;

revoke all on function
    private.browse_fold(text),
    private.browse_search_text(text, text),
    private.browse_search_patterns(text),
    private.browse_search_condition(integer, integer),
    private.browse_decks_statement(boolean, integer, text),
    private.browse_goals_statement(integer, text)
from public;
grant execute on function
    private.browse_fold(text),
    private.browse_search_text(text, text),
    private.browse_search_patterns(text),
    private.browse_search_condition(integer, integer),
    private.browse_decks_statement(boolean, integer, text),
    private.browse_goals_statement(integer, text)
to anon, authenticated, service_role;
