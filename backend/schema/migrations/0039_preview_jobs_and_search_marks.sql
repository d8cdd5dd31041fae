-- Learners' preview jobs, and Browse search words made only of marks.
--
-- Preview pictures are made at the service's cost, for the tiles of the catalogue. A learner (not
-- an owner, not the service role) may queue a preview of a catalogue deck (public or curated);
-- of a deck only she can see only when backend generation is hers (a preview of a private deck
-- is for her alone). She has at most four preview jobs queued or running at a time; the tiles
-- ask again for the others later. Owners and the worker queue what they mean to.
--
-- A search word without letters or digits ("!", "&", "%_%") was tested on every deck the other
-- words let through, one text test per word, each folding the deck's text again: a common word
-- and eight such words took a second on 30,000 decks. Such a word now also needs the deck to
-- hold each of its marks, through an index of the marks of every deck's folded path and title,
-- and the words left are tested together on the folded text made once.

-- Why a learner may not queue a preview of the deck now (null: she may), and the error code.
-- Owners may always. Takes the learner's lock of her preview count until the transaction ends.
create or replace function private.learner_preview_refusal(uid text, deck text, out message text, out code text)
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    open_jobs integer;
begin
    if private.user_is_owner(uid) then
        return;
    end if;
    if not exists (select 1 from public.decks d where d.id = deck and d.visibility in ('public', 'curated'))
       and not private.backend_generation_allowed(uid) then
        message := 'Previews are made for decks in the catalogue.';
        code := '42501';
        return;
    end if;
    -- Two inserts of one learner at once count each other.
    perform pg_advisory_xact_lock(hashtextextended('deck_preview_user:' || coalesce(uid, ''), 0));
    select count(*) into open_jobs
      from public.generation_jobs g
     where g.user_id = uid and g.job_type = 'deck_preview' and g.status in ('queued', 'running');
    if open_jobs >= 4 then
        message := 'At most 4 previews can be queued at a time; try again when one is done.';
        code := 'P0001';
    end if;
end
$$;
revoke all on function private.learner_preview_refusal(text, text) from public;
grant execute on function private.learner_preview_refusal(text, text) to anon, authenticated;

create or replace function private.check_learner_preview() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    refusal record;
begin
    if current_user not in ('anon', 'authenticated') or coalesce(new.job_type, '') <> 'deck_preview' then
        return new;
    end if;
    select * into refusal
      from private.learner_preview_refusal(
               private.uid(),
               coalesce(nullif(private.job_text_trimmed(coalesce(
                                   case when jsonb_typeof(new.request) = 'object' then new.request ->> 'deck_id' end, '')), ''),
                        nullif(new.deck_id, '')));
    if refusal.message is not null then
        raise exception '%', refusal.message using errcode = refusal.code;
    end if;
    return new;
end
$$;
revoke all on function private.check_learner_preview() from public;

-- After the job rights (which name the deck and refuse what no learner may queue).
drop trigger if exists generation_jobs_rights_previews on public.generation_jobs;
create trigger generation_jobs_rights_previews before insert on public.generation_jobs
    for each row execute function private.check_learner_preview();

-- The marks (characters other than letters, digits, blanks and the path separator) of a deck's
-- folded path and title, each once.
create or replace function private.browse_search_marks(category text, topic text) returns text[]
language sql immutable parallel safe
set search_path = pg_catalog
as $$
    select coalesce(array_agg(distinct c), '{}')
      from regexp_split_to_table(regexp_replace(private.browse_search_text(category, topic), '[[:alnum:][:space:]>]+', '', 'g'), '') as c
     where c <> ''
$$;

-- The marks of a search's mark-bearing words, each once.
create or replace function private.browse_fragment_marks(fragments text[]) returns text[]
language sql immutable parallel safe
set search_path = pg_catalog
as $$
    select coalesce(array_agg(distinct c), '{}')
      from unnest(coalesce(fragments, '{}')) as f,
           regexp_split_to_table(regexp_replace(f, '[[:alnum:][:space:]>]+', '', 'g'), '') as c
     where c <> ''
$$;

-- Whether the text holds every one of the words as typed.
create or replace function private.browse_holds_all(haystack text, needles text[]) returns boolean
language sql immutable parallel safe
set search_path = pg_catalog
as $$
    select coalesce(bool_and(strpos(haystack, n) > 0), true) from unnest(needles) as n
$$;

create index if not exists decks_browse_marks_idx
    on public.decks using gin (private.browse_search_marks(category, topic))
    with (fastupdate = off);

-- The tests of the short words: the word beginnings from the array argument $prefix_arg; the
-- marks and the words themselves of the words with other characters, from the array argument
-- $fragment_arg (`fragments` counts them).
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
    if coalesce(fragments, 0) > 0 then
        condition := condition
            || format(' and private.browse_search_marks(d.category, d.topic) @> private.browse_fragment_marks($%s)', fragment_arg)
            || format(' and private.browse_holds_all(private.browse_search_text(d.category, d.topic), $%s)', fragment_arg);
    end if;
    return condition;
end
$$;

revoke all on function
    private.browse_search_marks(text, text),
    private.browse_fragment_marks(text[]),
    private.browse_holds_all(text, text[])
from public;
grant execute on function
    private.browse_search_marks(text, text),
    private.browse_fragment_marks(text[]),
    private.browse_holds_all(text, text[])
to anon, authenticated, service_role;

analyze public.decks;
