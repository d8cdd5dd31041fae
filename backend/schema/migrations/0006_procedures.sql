-- Remote procedures (POST /rest/v1/rpc/<name> with named arguments) and the worker's
-- queue procedures. Browse and matching run as the caller, so row-level security
-- decides what they see; the others check the caller themselves.

-- Decks of one category (the category itself and everything below it), newest first.
-- scope: "both" = public and curated decks plus the caller's own; "public"; "mine".
create or replace function public.browse_decks_by_category(
    category_path text default null,
    scope         text default 'both',
    search        text default null,
    limit_count   integer default 50,
    offset_count  integer default 0)
returns table (id text, topic text, difficulty text, card_count integer, created_at timestamptz,
               category text, byte_size bigint, visibility text, owner_id text, user_id text,
               master_id text, rating_avg double precision, rating_count integer)
language plpgsql stable
set search_path = pg_catalog
as $$
#variable_conflict use_column
declare
    path    text := lower(regexp_replace(btrim(coalesce(category_path, '')), '\s*>\s*', ' > ', 'g'));
    needle  text := btrim(coalesce(search, ''));
    pattern text := '%' || private.like_escape(btrim(coalesce(search, ''))) || '%';
    mode    text := lower(btrim(coalesce(scope, 'both')));
    me      text := private.uid();
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
    return query
    select d.id, d.topic, d.difficulty, d.card_count, d.created_at, d.category, d.byte_size,
           d.visibility, d.owner_id, d.user_id, d.master_id, d.rating_avg, d.rating_count
      from public.decks d
     where (path = ''
            or lower(d.category) = path
            or left(lower(d.category), length(path) + 3) = path || ' > ')
       and (needle = '' or d.topic ilike pattern or d.category ilike pattern)
       and case mode
               when 'public' then d.visibility in ('public', 'curated')
               when 'mine' then coalesce(nullif(d.owner_id, ''), d.user_id) = me
               else d.visibility in ('public', 'curated') or coalesce(nullif(d.owner_id, ''), d.user_id) = me
           end
     order by d.created_at desc, d.id
     limit least(greatest(coalesce(limit_count, 50), 0), 500)
    offset greatest(coalesce(offset_count, 0), 0);
end
$$;

-- Goal index: one entry per category of up to three levels under which visible decks
-- sit (deeper categories are counted under their first three levels), with the number
-- of decks at or below it and of distinct categories one level further down.
create or replace function public.browse_goal_index(
    scope        text default 'both',
    search       text default null,
    limit_count  integer default 24,
    offset_count integer default 0)
returns table (category_path text, display_name text, deck_count bigint, child_count bigint)
language plpgsql stable
set search_path = pg_catalog
as $$
#variable_conflict use_column
declare
    needle  text := btrim(coalesce(search, ''));
    pattern text := '%' || private.like_escape(btrim(coalesce(search, ''))) || '%';
    mode    text := lower(btrim(coalesce(scope, 'both')));
    me      text := private.uid();
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
    return query
    with visible as (
        select regexp_split_to_array(regexp_replace(btrim(d.category), '\s*>\s*', ' > ', 'g'), ' > ') as segs
          from public.decks d
         where btrim(coalesce(d.category, '')) <> ''
           and case mode
                   when 'public' then d.visibility in ('public', 'curated')
                   when 'mine' then coalesce(nullif(d.owner_id, ''), d.user_id) = me
                   else d.visibility in ('public', 'curated') or coalesce(nullif(d.owner_id, ''), d.user_id) = me
               end
    ), entries as (
        select array_to_string(segs[1:3], ' > ') as path,
               segs[least(cardinality(segs), 3)] as name,
               segs[4] as child
          from visible
    )
    select e.path, min(e.name), count(*), count(distinct e.child)
      from entries e
     where needle = '' or e.path ilike pattern
     group by e.path
     order by count(*) desc, e.path
     limit least(greatest(coalesce(limit_count, 24), 0), 500)
    offset greatest(coalesce(offset_count, 0), 0);
end
$$;

-- Cancels a queued or running job of the caller (any job for owners) and answers the
-- job row as a JSON object; null when the job does not exist or is not the caller's.
-- Finished jobs are answered unchanged.
create or replace function public.cancel_generation_job(job_id text)
returns jsonb
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    j public.generation_jobs;
begin
    select * into j from public.generation_jobs g where g.id = cancel_generation_job.job_id for update;
    if not found then
        return null;
    end if;
    if j.user_id is distinct from private.uid() and not private.is_owner()
       and coalesce(auth.role(), '') <> 'service_role' then
        return null;
    end if;
    if j.status in ('queued', 'running') then
        update public.generation_jobs g
           set status = 'canceled', finished_at = now()
         where g.id = j.id
        returning * into j;
    end if;
    return to_jsonb(j);
end
$$;

-- An embedding as written by the client: "[v1,v2,…]" (or in parentheses, with blanks).
-- Pieces that are not numbers are dropped; no numbers at all gives null.
create or replace function private.parse_embedding(embedding text) returns double precision[]
language sql immutable
set search_path = pg_catalog
as $$
    select nullif(array_agg(btrim(piece)::double precision order by ord), '{}')
      from unnest(string_to_array(
               regexp_replace(regexp_replace(btrim(coalesce(embedding, '')), '^[\[(]', ''), '[\])]$', ''), ','))
           with ordinality as p(piece, ord)
     where btrim(piece) ~ '^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$'
$$;
grant execute on function private.parse_embedding(text) to anon, authenticated, service_role;

create or replace function private.cosine_similarity(a double precision[], b double precision[])
returns double precision
language sql immutable
set search_path = pg_catalog
as $$
    select case when cardinality(a) = cardinality(b) and sqrt(sum(x * x)) > 0 and sqrt(sum(y * y)) > 0
                then sum(x * y) / (sqrt(sum(x * x)) * sqrt(sum(y * y))) end
      from unnest(a, b) as v(x, y)
$$;
grant execute on function private.cosine_similarity(double precision[], double precision[])
    to anon, authenticated, service_role;

-- Known domains of a language and skill (compared ignoring case; null matches any),
-- best cosine similarity first.
create or replace function public.match_category_domains(
    query_embedding text,
    match_count     integer default 5,
    match_threshold double precision default 0.0,
    match_language  text default null,
    match_skill     text default null)
returns table (id text, language text, skill text, domain text, usage_count integer,
               sample_topics jsonb, similarity double precision)
language sql stable
set search_path = pg_catalog
as $$
    with query as (select private.parse_embedding(query_embedding) as q),
    scored as (
        select c.id, c.language, c.skill, c.domain, c.usage_count, c.sample_topics,
               private.cosine_similarity(private.parse_embedding(c.embedding), query.q) as similarity
          from public.category_domains c, query
         where query.q is not null
           and (match_language is null or lower(c.language) = lower(match_language))
           and (match_skill is null or lower(c.skill) = lower(match_skill))
    )
    select * from scored
     where similarity is not null and similarity >= coalesce(match_threshold, 0)
     order by similarity desc, usage_count desc, id
     limit least(greatest(coalesce(match_count, 5), 0), 100)
$$;

-- Analytics for the administration console: owners (and the service role) only.
create or replace function private.require_analytics_reader() returns void
language plpgsql stable
set search_path = pg_catalog
as $$
begin
    if not (private.is_owner() or coalesce(auth.role(), '') = 'service_role') then
        raise exception 'Only owners can read analytics.' using errcode = '42501';
    end if;
end
$$;
grant execute on function private.require_analytics_reader() to anon, authenticated, service_role;

create or replace function public.analytics_summary(start_ts timestamptz, end_ts timestamptz)
returns table (total_events bigint, unique_users bigint, sessions bigint, generation_starts bigint,
               generation_completes bigint, review_sessions bigint, downloads bigint, uploads bigint)
language plpgsql stable security definer
set search_path = pg_catalog
as $$
begin
    perform private.require_analytics_reader();
    return query
    select count(*),
           count(distinct e.user_id),
           count(distinct e.session_id),
           count(*) filter (where e.event_name = 'deck_generation_started'),
           count(*) filter (where e.event_name = 'deck_generation_completed'),
           count(*) filter (where e.event_name = 'review_session_ended'),
           count(*) filter (where e.event_name = 'deck_download_completed'),
           -- No client records an upload event yet; the figure stays 0 until one does.
           count(*) filter (where e.event_name = 'deck_upload_completed')
      from public.analytics_events e
     where (start_ts is null or e.created_at >= start_ts)
       and (end_ts is null or e.created_at < end_ts);
end
$$;

create or replace function public.analytics_top_events(start_ts timestamptz, end_ts timestamptz,
                                                       limit_count integer default 6)
returns table (event_name text, total bigint)
language plpgsql stable security definer
set search_path = pg_catalog
as $$
begin
    perform private.require_analytics_reader();
    return query
    select e.event_name, count(*)
      from public.analytics_events e
     where (start_ts is null or e.created_at >= start_ts)
       and (end_ts is null or e.created_at < end_ts)
     group by e.event_name
     order by count(*) desc, e.event_name
     limit least(greatest(coalesce(limit_count, 6), 0), 100);
end
$$;

-- Buckets that hold events only; the console fills the gaps itself. Truncation uses
-- the session's time zone, like the window bounds given without an offset.
create or replace function public.analytics_timeseries(start_ts timestamptz, end_ts timestamptz,
                                                       bucket_key text default 'day')
returns table (bucket timestamptz, generation_starts bigint, generation_completes bigint,
               review_sessions bigint, downloads bigint, uploads bigint)
language plpgsql stable security definer
set search_path = pg_catalog
as $$
begin
    perform private.require_analytics_reader();
    if bucket_key is null or bucket_key not in ('hour', 'day', 'week') then
        raise exception 'Unknown bucket "%": use hour, day or week.', bucket_key using errcode = '22023';
    end if;
    return query
    select date_trunc(bucket_key, e.created_at),
           count(*) filter (where e.event_name = 'deck_generation_started'),
           count(*) filter (where e.event_name = 'deck_generation_completed'),
           count(*) filter (where e.event_name = 'review_session_ended'),
           count(*) filter (where e.event_name = 'deck_download_completed'),
           count(*) filter (where e.event_name = 'deck_upload_completed')
      from public.analytics_events e
     where (start_ts is null or e.created_at >= start_ts)
       and (end_ts is null or e.created_at < end_ts)
     group by 1
     order by 1;
end
$$;

-- max_buckets buckets of bucket_ms each, starting at 0; the last one also takes every
-- longer duration. Events without a duration are not counted.
create or replace function public.analytics_duration_histogram(start_ts timestamptz, end_ts timestamptz,
                                                               event_key text, bucket_ms integer,
                                                               max_buckets integer default 12)
returns table (bucket_index integer, bucket_start_ms bigint, bucket_end_ms bigint, total bigint)
language plpgsql stable security definer
set search_path = pg_catalog
as $$
declare
    width bigint := bucket_ms;
    n     integer := max_buckets;
begin
    perform private.require_analytics_reader();
    if width is null or width <= 0 or n is null or n <= 0 or n > 1000 then
        raise exception 'bucket_ms must be positive and max_buckets between 1 and 1000.' using errcode = '22023';
    end if;
    return query
    select i, i * width, (i + 1) * width, count(e.duration_ms)
      from generate_series(0, n - 1) as i
      left join public.analytics_events e
        on e.event_name = event_key
       and e.duration_ms is not null and e.duration_ms >= 0
       and least(e.duration_ms / width, n - 1) = i
       and (start_ts is null or e.created_at >= start_ts)
       and (end_ts is null or e.created_at < end_ts)
     group by i
     order by i;
end
$$;

-- Worker queue ----------------------------------------------------------------------

-- Takes the oldest queued job (optionally of the given job types; '' stands for jobs
-- without a type) and marks it running. Concurrent workers skip rows another worker
-- holds, so each job is claimed once. Answers no row when nothing is queued.
create or replace function public.claim_generation_job(worker_id text, job_types text[] default null)
returns setof public.generation_jobs
language sql volatile
set search_path = pg_catalog
as $$
    with next_job as (
        select g.id
          from public.generation_jobs g
         where g.status = 'queued'
           and (job_types is null or coalesce(g.job_type, '') = any (job_types))
         order by g.created_at, g.id
         limit 1
           for update skip locked
    )
    update public.generation_jobs g
       set status = 'running', claimed_by = worker_id, claimed_at = now(), progress = null, error = null
      from next_job
     where g.id = next_job.id
    returning g.*
$$;

-- Progress of a running job. False when the job is no longer running (canceled, or
-- finished elsewhere): the worker then stops working it.
create or replace function public.update_generation_job_progress(job_id text, progress jsonb)
returns boolean
language sql volatile
set search_path = pg_catalog
as $$
    with changed as (
        update public.generation_jobs g
           set progress = update_generation_job_progress.progress
         where g.id = update_generation_job_progress.job_id and g.status = 'running'
        returning 1
    )
    select exists (select 1 from changed)
$$;

-- Ends a running job as completed or failed. False when it was not running.
create or replace function public.finish_generation_job(job_id text, status text, error text default null,
                                                        result_deck_id text default null)
returns boolean
language plpgsql volatile
set search_path = pg_catalog
as $$
declare
    done boolean;
begin
    if status is null or status not in ('completed', 'failed') then
        raise exception 'A job finishes as completed or failed, not "%".', status using errcode = '22023';
    end if;
    update public.generation_jobs g
       set status = finish_generation_job.status,
           error = finish_generation_job.error,
           result_deck_id = coalesce(finish_generation_job.result_deck_id, g.result_deck_id),
           finished_at = now()
     where g.id = finish_generation_job.job_id and g.status = 'running';
    get diagnostics done = row_count;
    return done;
end
$$;

revoke all on function
    public.browse_decks_by_category(text, text, text, integer, integer),
    public.browse_goal_index(text, text, integer, integer),
    public.cancel_generation_job(text),
    public.match_category_domains(text, integer, double precision, text, text),
    public.analytics_summary(timestamptz, timestamptz),
    public.analytics_top_events(timestamptz, timestamptz, integer),
    public.analytics_timeseries(timestamptz, timestamptz, text),
    public.analytics_duration_histogram(timestamptz, timestamptz, text, integer, integer),
    public.claim_generation_job(text, text[]),
    public.update_generation_job_progress(text, jsonb),
    public.finish_generation_job(text, text, text, text)
from public;

grant execute on function
    public.browse_decks_by_category(text, text, text, integer, integer),
    public.browse_goal_index(text, text, integer, integer)
to anon, authenticated, service_role;
grant execute on function
    public.cancel_generation_job(text),
    public.match_category_domains(text, integer, double precision, text, text),
    public.analytics_summary(timestamptz, timestamptz),
    public.analytics_top_events(timestamptz, timestamptz, integer),
    public.analytics_timeseries(timestamptz, timestamptz, text),
    public.analytics_duration_histogram(timestamptz, timestamptz, text, integer, integer)
to authenticated, service_role;
grant execute on function
    public.claim_generation_job(text, text[]),
    public.update_generation_job_progress(text, jsonb),
    public.finish_generation_job(text, text, text, text)
to service_role;
