-- Browse pages whose cost follows the page.
--
-- * The folded text a search looks at is computed inline: browse_fold and browse_search_text carry
--   no "set search_path" (every name in them is qualified instead), so the planner inlines them
--   into the statement and into the trigram index's expression alike. Each call used to save and
--   restore the setting twice per deck and word, most of what a search over many matching decks
--   cost (a search over 100,000 matching decks took 9 s, one at offset 60,000 3.9 s).
-- * Offsets are bounded: a page starts at most 5,000 rows in (offset_count beyond is refused with
--   22023); the application stops asking there.
-- * A learner's own decks ("mine") are read through an index on their account in page order, so a
--   page deep in them reads her decks, not the catalogue.
-- * A goal search groups at most the 5,000 newest matching decks, read in the order of the
--   creation index: its cost no longer follows how many decks match. Its counts are those of
--   these decks (a goal of more matches than that shows at most as many).

create or replace function private.browse_fold(value text) returns text
language sql immutable parallel safe
as $$
    select case when value operator(pg_catalog.~) '^[[:ascii:]]*$' then pg_catalog.lower(value)
           else pg_catalog.replace(pg_catalog.replace(pg_catalog.replace(
               pg_catalog.lower(pg_catalog.regexp_replace(
                   pg_catalog.translate(coalesce(value, ''),
                             'àáâãäåāăąÀÁÂÃÄÅĀĂĄçćĉċčÇĆĈĊČďđĎĐèéêëēĕėęěÈÉÊËĒĔĖĘĚĝğġģĜĞĠĢĥħĤĦìíîïĩīĭįıÌÍÎÏĨĪĬĮİĵĴķĶĺļľŀłĹĻĽĿŁñńņňÑŃŅŇòóôõöøōŏőÒÓÔÕÖØŌŎŐŕŗřŔŖŘśŝşšșŚŜŞŠȘţťŧțŢŤŦȚùúûüũūŭůűųÙÚÛÜŨŪŬŮŰŲŵŴýÿŷÝŸŶźżžŹŻŽ',
                             'aaaaaaaaaaaaaaaaaaccccccccccddddeeeeeeeeeeeeeeeeeegggggggghhhhiiiiiiiiiiiiiiiiiijjkkllllllllllnnnnnnnnoooooooooooooooooorrrrrrssssssssssttttttttuuuuuuuuuuuuuuuuuuuuwwyyyyyyzzzzzz'),
                   '[\u0300-\u036f]', '', 'g')),
               'ß', 'ss'), 'æ', 'ae'), 'œ', 'oe') end
$$;

-- What a search looks at in one deck: its category path and its title, folded.
create or replace function private.browse_search_text(category text, topic text) returns text
language sql immutable parallel safe
as $$
    select private.browse_fold(coalesce(category, '') operator(pg_catalog.||) ' > ' operator(pg_catalog.||) coalesce(topic, ''))
$$;


create index if not exists decks_account_idx
    on public.decks (coalesce(nullif(owner_id, ''), user_id), created_at desc, id);

-- A page starts at most 5,000 rows in.
create or replace function private.browse_check_offset(offset_count integer) returns void
language plpgsql immutable
set search_path = pg_catalog
as $$
begin
    if offset_count > 5000 then
        raise exception 'offset_count is %; a page starts at most 5000 rows in.', offset_count using errcode = '22023';
    end if;
end
$$;
revoke all on function private.browse_check_offset(integer) from public;
grant execute on function private.browse_check_offset(integer) to anon, authenticated, service_role;

-- The goal search: the newest matching decks, at most 5,000.
create or replace function private.browse_goals_statement(search_words integer, mode text, has_prefixes boolean DEFAULT false, fragments integer DEFAULT 0) RETURNS text
    LANGUAGE sql IMMUTABLE
    SET search_path TO 'pg_catalog'
    AS $_$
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
        || ' order by d.created_at desc, d.id limit 5000'
        || '), entries as ('
        || 'select array_to_string(segs[1:3], '' > '') as path, segs[least(cardinality(segs), 3)] as name, segs[4] as child '
        || 'from visible) '
        || 'select e.path, min(e.name), count(*), count(distinct e.child) from entries e '
        || 'group by e.path order by count(*) desc, e.path limit $3 offset $4'
$_$;

create or replace function public.browse_decks_by_category(category_path text DEFAULT NULL::text, scope text DEFAULT 'both'::text, search text DEFAULT NULL::text, limit_count integer DEFAULT 50, offset_count integer DEFAULT 0) RETURNS TABLE(id text, topic text, difficulty text, card_count integer, created_at timestamp with time zone, category text, byte_size bigint, visibility text, owner_id text, user_id text, master_id text, rating_avg double precision, rating_count integer)
    LANGUAGE plpgsql STABLE SECURITY DEFINER
    SET search_path TO 'pg_catalog'
    AS $$
declare
    path  text := lower(regexp_replace(btrim(coalesce(category_path, '')), '\s*>\s*', ' > ', 'g'));
    terms record;
    mode  text := lower(btrim(coalesce(scope, 'both')));
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
    perform private.browse_check_offset(offset_count);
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

create or replace function public.browse_goal_index(scope text DEFAULT 'both'::text, search text DEFAULT NULL::text, limit_count integer DEFAULT 24, offset_count integer DEFAULT 0) RETURNS TABLE(category_path text, display_name text, deck_count bigint, child_count bigint)
    LANGUAGE plpgsql STABLE SECURITY DEFINER
    SET search_path TO 'pg_catalog'
    AS $$
declare
    terms    record;
    mode     text := lower(btrim(coalesce(scope, 'both')));
    page     integer := least(greatest(coalesce(limit_count, 24), 0), 500);
    skipped  integer := greatest(coalesce(offset_count, 0), 0);
    sorted   text := current_setting('enable_sort');
    compiled text := current_setting('jit');
    found    bigint;
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
    perform private.browse_check_offset(offset_count);
    select * into terms from private.browse_search_terms(search);
    if private.browse_search_finds_nothing(terms.patterns, terms.prefixes, terms.fragments) then
        return;
    end if;
    if cardinality(terms.patterns) = 0 and cardinality(terms.prefixes) = 0 then
        if mode = 'both' then
            return query select * from private.browse_kept_goals_both(private.uid(), page, skipped);
        else
            return query select * from private.browse_kept_goals(mode, private.uid(), page, skipped);
        end if;
        return;
    end if;
    -- More matching decks than the statement groups are read in the order of the creation index,
    -- newest first, never all of them sorted: sorting is kept off while the statement is planned
    -- (and compilation, which the cost of a disabled sort would turn on). Fewer are found through
    -- the search indexes, whatever their order: first they are counted that way, up to the bound.
    execute 'select count(*) from ('
            || regexp_replace(private.browse_decks_statement(false, cardinality(terms.patterns), mode,
                                                             cardinality(terms.prefixes) > 0, cardinality(terms.fragments)),
                              ' order by d\.created_at desc, d\.id limit \$5 offset \$6$', ' limit 5001')
            || ') c'
        into found
        using null::text, null::text, terms.patterns, private.uid(), 0, 0, terms.prefixes, terms.fragments;
    if found > 5000 then
        perform set_config('enable_sort', 'off', true), set_config('jit', 'off', true);
    end if;
    return query execute private.browse_goals_statement(cardinality(terms.patterns), mode,
                                                        cardinality(terms.prefixes) > 0, cardinality(terms.fragments))
        using terms.patterns,
              private.uid(),
              page,
              skipped,
              terms.prefixes,
              terms.fragments;
    perform set_config('enable_sort', sorted, true), set_config('jit', compiled, true);
end
$$;
