-- A learner's room for preview jobs, asked before she queues one. The bound of her open preview
-- jobs was known only to the check that refuses the one past it: a client learned it from its
-- first refusal. `preview_queue_room` answers, for the caller alone, how many of her preview jobs
-- are open and how many she may have ("limit" null: no bound, as for an owner), read together so
-- that a client that keeps within them is never refused. It reads only the caller's own rows.

-- The open preview jobs a learner may have at a time; the refusal and the room read it.
create or replace function private.learner_preview_bound() returns integer
language sql immutable
set search_path = pg_catalog
as $$
    select 4
$$;
revoke all on function private.learner_preview_bound() from public;
grant execute on function private.learner_preview_bound() to anon, authenticated, service_role;

create or replace function private.learner_preview_refusal(uid text, deck text, out message text, out code text)
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    open_jobs integer;
    bound integer := private.learner_preview_bound();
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
    if open_jobs >= bound then
        message := format('At most %s previews can be queued at a time; try again when one is done.', bound);
        code := 'P0001';
    end if;
end
$$;
revoke all on function private.learner_preview_refusal(text, text) from public;
grant execute on function private.learner_preview_refusal(text, text) to anon, authenticated;

-- {"open": her open preview jobs, "limit": her bound, or null when she has none}. Without a
-- signed-in caller: {"open": 0, "limit": 0} (nobody signed in queues nothing).
create or replace function public.preview_queue_room() returns jsonb
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    me text := private.uid();
    open_jobs integer;
begin
    if coalesce(me, '') = '' then
        return jsonb_build_object('open', 0, 'limit', 0);
    end if;
    select count(*) into open_jobs
      from public.generation_jobs g
     where g.user_id = me and g.job_type = 'deck_preview' and g.status in ('queued', 'running');
    return jsonb_build_object('open', open_jobs,
                              'limit', case when private.user_is_owner(me) then null
                                            else private.learner_preview_bound() end);
end
$$;
revoke all on function public.preview_queue_room() from public;
grant execute on function public.preview_queue_room() to authenticated;
