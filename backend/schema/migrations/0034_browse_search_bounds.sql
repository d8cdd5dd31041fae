-- Browse search, bounded and kept off scans of the whole catalogue.
--
-- A word with three letters or digits in a row ("food", "café", "a1b2") matches anywhere in the
-- folded category path and title, as before, through the trigram index. A shorter word ("fr",
-- "go", "c", "a1", "c++") has no trigram, so that test could only read every deck: it matches
-- the beginning of a word instead ("fr" finds "French", "go" finds "Go" and "Goals", not
-- "Algorithms"), through an index of the first one and two characters of every word of a deck. A
-- short word with other characters than letters and digits ("c++") must also occur as it is
-- typed. A word without any letter or digit ("%_%", "&") can only be tested on every deck: it
-- must occur as typed beside other words, and a search made only of such words finds nothing.
--
-- A search has at most 1024 characters, 32 words and 128 characters in a word; more is refused
-- with an error that says so (the gateway holds a search to its own, smaller, configured bounds
-- first). The statement time-out is checked only between steps of the work, and a statement of
-- thousands of word tests spent seconds in steps that never look (building and planning it), so
-- the search ran on long after its time-out; with at most 32 words no step is long.

-- The first one and two characters of every word of a deck's folded path and title.
create or replace function private.browse_search_prefixes(category text, topic text) returns text[]
language sql immutable parallel safe
set search_path = pg_catalog
as $$
    select coalesce(array_agg(distinct v.p), '{}')
      from regexp_split_to_table(private.browse_search_text(category, topic), '[^[:alnum:]]+') as w,
           lateral (values (left(w, 1)), (left(w, 2))) as v(p)
     where w <> ''
$$;

create index if not exists decks_browse_prefix_idx
    on public.decks using gin (private.browse_search_prefixes(category, topic))
    with (fastupdate = off);

-- The terms of a search: the LIKE patterns of its words with a trigram, the letters and digits of
-- its short words (each a word beginning the deck must have) and its short words with other
-- characters (each a text the deck must hold), each once. Blank: three empty arrays. Fragments
-- without patterns or prefixes: a search that finds nothing (browse_search_finds_nothing).
create or replace function private.browse_search_terms(
    search text, out patterns text[], out prefixes text[], out fragments text[])
language plpgsql immutable parallel safe
set search_path = pg_catalog
as $$
declare
    words  text[];
    word   text;
    pieces text[];
begin
    patterns := '{}';
    prefixes := '{}';
    fragments := '{}';
    if btrim(coalesce(search, '')) = '' then
        return;
    end if;
    if char_length(search) > 1024 then
        raise exception 'The search is % characters long; at most 1024 are allowed.', char_length(search)
            using errcode = '22023';
    end if;
    words := array(select w from regexp_split_to_table(private.browse_fold(search), '[[:space:]>]+') as w where w <> '');
    if cardinality(words) > 32 then
        raise exception 'The search has % words; at most 32 are allowed.', cardinality(words) using errcode = '22023';
    end if;
    foreach word in array words loop
        if char_length(word) > 128 then
            raise exception 'A word of the search is % characters long; at most 128 are allowed.', char_length(word)
                using errcode = '22023';
        end if;
        if word ~ '[[:alnum:]]{3}' then
            patterns := patterns || ('%' || private.like_escape(word) || '%');
        else
            pieces := array(select p from regexp_split_to_table(word, '[^[:alnum:]]+') as p where p <> '');
            prefixes := prefixes || pieces;
            if word ~ '[^[:alnum:]]' then
                fragments := fragments || word;
            end if;
        end if;
    end loop;
    patterns := array(select distinct unnest(patterns));
    prefixes := array(select distinct unnest(prefixes));
    fragments := array(select distinct unnest(fragments));
end
$$;

-- Whether the terms of a search are only words without letters or digits, which no index serves.
create or replace function private.browse_search_finds_nothing(patterns text[], prefixes text[], fragments text[])
returns boolean
language sql immutable parallel safe
set search_path = pg_catalog
as $$
    select cardinality(fragments) > 0 and cardinality(patterns) = 0 and cardinality(prefixes) = 0
$$;

-- The LIKE patterns of the words with a trigram (as the statements below use them).
create or replace function private.browse_search_patterns(search text) returns text[]
language plpgsql immutable parallel safe
set search_path = pg_catalog
as $$
begin
    return (private.browse_search_terms(search)).patterns;
end
$$;

-- The tests of the short words: the word beginnings from the array argument $prefix_arg, and one
-- text test per fragment, taken from the array argument $fragment_arg.
create or replace function private.browse_short_condition(
    has_prefixes boolean, fragments integer, prefix_arg integer, fragment_arg integer) returns text
language plpgsql immutable
set search_path = pg_catalog
as $$
declare
    condition text := '';
begin
    if has_prefixes then
        condition := format(' and private.browse_search_prefixes(d.category, d.topic) @> $%s', prefix_arg);
    end if;
    for i in 1 .. coalesce(fragments, 0) loop
        condition := condition
            || format(' and strpos(private.browse_search_text(d.category, d.topic), $%s[%s]) > 0', fragment_arg, i);
    end loop;
    return condition;
end
$$;

-- browse_decks_by_category's statement: as before, with $7 the word beginnings and $8 the
-- fragments of the short words.
drop function if exists private.browse_decks_statement(boolean, integer, text);
create or replace function private.browse_decks_statement(
    has_path boolean, search_words integer, mode text, has_prefixes boolean default false, fragments integer default 0)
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
        || private.browse_short_condition(has_prefixes, fragments, 7, 8)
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
                                                        cardinality(terms.prefixes) > 0, cardinality(terms.fragments))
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

-- browse_goal_index's statement: as before, with $5 the word beginnings and $6 the fragments of
-- the short words.
drop function if exists private.browse_goals_statement(integer, text);
create or replace function private.browse_goals_statement(
    search_words integer, mode text, has_prefixes boolean default false, fragments integer default 0)
returns text
language sql immutable
set search_path = pg_catalog
as $$
    select 'with visible as ('
        || 'select regexp_split_to_array(regexp_replace(btrim(d.category), ''\s*>\s*'', '' > '', ''g''), '' > '') as segs '
        || 'from public.decks d where btrim(coalesce(d.category, '''')) <> '''''
        || private.browse_search_condition(search_words, 1)
        || private.browse_short_condition(has_prefixes, fragments, 5, 6)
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
    return query execute private.browse_goals_statement(cardinality(terms.patterns), mode,
                                                        cardinality(terms.prefixes) > 0, cardinality(terms.fragments))
        using terms.patterns,
              private.uid(),
              least(greatest(coalesce(limit_count, 24), 0), 500),
              greatest(coalesce(offset_count, 0), 0),
              terms.prefixes,
              terms.fragments;
end
$$;

revoke all on function
    private.browse_search_prefixes(text, text),
    private.browse_search_finds_nothing(text[], text[], text[]),
    private.browse_search_terms(text),
    private.browse_short_condition(boolean, integer, integer, integer),
    private.browse_decks_statement(boolean, integer, text, boolean, integer),
    private.browse_goals_statement(integer, text, boolean, integer)
from public;
grant execute on function
    private.browse_search_prefixes(text, text),
    private.browse_search_finds_nothing(text[], text[], text[]),
    private.browse_search_terms(text),
    private.browse_short_condition(boolean, integer, integer, integer),
    private.browse_decks_statement(boolean, integer, text, boolean, integer),
    private.browse_goals_statement(integer, text, boolean, integer)
to anon, authenticated, service_role;
