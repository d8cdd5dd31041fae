-- A deck's id names its folder; who may have pictures drawn is a stored right.
--
-- A deck's media live at decks/<deck id>/…, and the storage rules give the deck's editors that
-- folder by its second segment. An id with a "/" would put the deck's files inside another
-- deck's folder, "." and ".." are no folder at all, and a control character or a backslash makes
-- a name the storage refuses; such ids are refused where the deck row is written. An id is at
-- most 256 bytes, as a job's deck id is (a longer one could never be queued), so every name the
-- worker makes from it fits the storage's 1,024 bytes.
--
-- A deck's visibility is a column its writer sets: the application writes "private" or "public"
-- and nothing else, "curated" is the owners' word for the catalogue they keep. A learner's write
-- that sets any other value is refused; a value an owner gave her deck stays through her edits.
-- Nothing that costs the service is decided by it: a preview picture is drawn (rather than taken
-- from the deck's first card picture) only when the job's user or the deck's publisher has the
-- stored right to work at the service's cost (the owner role, or backend generation), or when no
-- account published the deck (the catalogue's own).

alter table public.decks drop constraint if exists decks_id_stays_in_folder;
-- Rows written before stay as they are (a change of such a row has to mend its id).
alter table public.decks add constraint decks_id_stays_in_folder
    check (id <> '' and id not in ('.', '..') and strpos(id, '/') = 0 and strpos(id, '\') = 0
           and id !~ '[\u0001-\u001f\u007f-\u009f]' and octet_length(id) <= 256) not valid;

-- Whether the caller's stored role is owner (a token's claim is not asked).
create or replace function private.caller_is_owner() returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select private.user_is_owner(private.uid())
$$;
revoke all on function private.caller_is_owner() from public;
grant execute on function private.caller_is_owner() to anon, authenticated;

create or replace function private.check_deck_visibility() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user not in ('anon', 'authenticated')
       or new.visibility in ('private', 'public')
       or (tg_op = 'UPDATE' and new.visibility is not distinct from old.visibility) then
        return new;
    end if;
    if not private.caller_is_owner() then
        raise exception 'A deck''s visibility is private or public.' using errcode = '42501';
    end if;
    return new;
end
$$;
revoke all on function private.check_deck_visibility() from public;

drop trigger if exists decks_client_visibility on public.decks;
create trigger decks_client_visibility before insert or update of visibility on public.decks
    for each row execute function private.check_deck_visibility();

-- Why the worker may not draw a picture for the preview job `job_id` (null: it may). Asked only
-- when the deck has no card picture to show instead.
create or replace function public.preview_drawing_refusal(job_id text) returns text
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    j public.generation_jobs;
    publisher text;
    found_deck boolean;
begin
    select * into j from public.generation_jobs g where g.id = preview_drawing_refusal.job_id;
    if not found then
        return 'The job is gone.';
    end if;
    if private.backend_generation_allowed(j.user_id) then
        return null;
    end if;
    select true, coalesce(nullif(d.owner_id, ''), nullif(d.user_id, ''))
      into found_deck, publisher
      from public.decks d
     where d.id = coalesce(nullif(private.job_text_trimmed(
                               case when jsonb_typeof(j.request) = 'object' then j.request ->> 'deck_id' end), ''),
                           nullif(j.deck_id, ''));
    if found_deck and (publisher is null or private.backend_generation_allowed(publisher)) then
        return null;
    end if;
    return 'The deck has no card picture to show, and pictures are drawn only for decks of the catalogue.';
end
$$;
revoke all on function public.preview_drawing_refusal(text) from public;
grant execute on function public.preview_drawing_refusal(text) to service_role;
