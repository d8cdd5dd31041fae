-- Category domains: what a client may store where match_category_domains reads it, and which
-- updates a learner may make to the rows every learner shares.
--
-- The procedure parses the embedding of every row of the language and skill it is asked for, on
-- every call, so a row's embedding is paid for by every caller. Its bounds, for every writer:
-- null, or a text of at most 131072 bytes reading back to at most 4096 numbers, each 0 or of a
-- magnitude from 1e-150 to 1e6. The application records text embeddings of 1536 numbers (3072
-- with the larger embedding model), each well inside -1..1, written in at most 25 characters.
-- Squares and products of such numbers neither overflow nor underflow, so the similarity of a
-- stored vector cannot fail. "sample_topics" is a list of at most six texts of at most 1000
-- characters each (the recording keeps the last six topics). A write outside them is refused
-- with an error that names the bound.
--
-- A learner's update of a row another account may have made is the recording step, and nothing
-- else: its usage count rises by exactly one, its embedding keeps its length (a running mean; a
-- row without a readable embedding takes any), its samples are the stored ones with the new topic
-- appended unless already there, the last six kept, and its label stays (as before). A learner's
-- new row starts at one use. Owners edit rows freely within the bounds.
--
-- match_category_domains reads each stored embedding through private.category_domain_vector,
-- which answers null (the row is not a match) for a text outside the bounds, stored before them,
-- instead of failing, and does not read a text past the byte bound; the caller's own
-- query_embedding has the same bounds and is refused with an error outside them.

-- The numbers of a stored embedding; '{}' for a text without numbers, null outside the bounds.
create or replace function private.category_domain_vector(embedding text) returns double precision[]
language plpgsql immutable parallel safe
set search_path = pg_catalog
as $$
declare
    v double precision[];
begin
    if embedding is null or octet_length(embedding) > 131072 then
        return null;
    end if;
    v := coalesce(private.parse_embedding(embedding), '{}');
    if cardinality(v) > 4096
       or exists (select 1 from unnest(v) x where x <> 0 and (abs(x) > 1e6 or abs(x) < 1e-150)) then
        return null;
    end if;
    return v;
exception when data_exception then
    return null;
end
$$;

-- The samples the recording step leaves when the stored ones are `stored` and the last of
-- `written` is the new topic.
create or replace function private.category_domain_samples_after(stored jsonb, written jsonb) returns jsonb
language sql immutable
set search_path = pg_catalog
as $$
    with kept as (
        select array(select e #>> '{}'
                       from jsonb_array_elements(case when jsonb_typeof(stored) = 'array' then stored else '[]' end)
                            with ordinality as x(e, ord)
                      where coalesce(e #>> '{}', '') <> ''
                      order by ord) as list,
               written ->> (jsonb_array_length(written) - 1) as topic
    ), merged as (
        select case when k.topic = any (k.list) then k.list else k.list || k.topic end as list from kept k
    )
    select to_jsonb(m.list[greatest(cardinality(m.list) - 5, 1):]) from merged m
$$;

create or replace function private.check_category_domain_write() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    stored_vector double precision[];
begin
    if new.embedding is not null and (tg_op = 'INSERT' or new.embedding is distinct from old.embedding)
       and private.category_domain_vector(new.embedding) is null then
        raise exception 'An embedding is a list of at most 4096 numbers, each 0 or of a magnitude from 1e-150 to 1e6, in at most 131072 bytes of text.'
            using errcode = '22023';
    end if;
    if (tg_op = 'INSERT' or new.sample_topics is distinct from old.sample_topics)
       and (jsonb_typeof(new.sample_topics) is distinct from 'array'
            or jsonb_array_length(new.sample_topics) > 6
            or exists (select 1 from jsonb_array_elements(new.sample_topics) s
                        where jsonb_typeof(s) <> 'string' or char_length(s #>> '{}') > 1000)) then
        raise exception 'sample_topics is a list of at most 6 texts of at most 1000 characters each.' using errcode = '22023';
    end if;
    if current_user in ('anon', 'authenticated') and not private.is_owner() then
        if tg_op = 'INSERT' and new.usage_count is distinct from 1 then
            raise exception 'A new category domain starts at a usage count of 1.' using errcode = '42501';
        end if;
        if tg_op = 'UPDATE' then
            if new.usage_count is distinct from old.usage_count + 1 then
                raise exception 'Recording a category domain raises its usage count by one.' using errcode = '42501';
            end if;
            stored_vector := private.category_domain_vector(old.embedding);
            if new.embedding is distinct from old.embedding and coalesce(cardinality(stored_vector), 0) > 0
               and coalesce(cardinality(private.category_domain_vector(new.embedding)), -1) <> cardinality(stored_vector) then
                raise exception 'Recording a category domain keeps the length of its embedding (%).', cardinality(stored_vector)
                    using errcode = '42501';
            end if;
            if new.sample_topics is distinct from old.sample_topics
               and (jsonb_array_length(new.sample_topics) = 0
                    or new.sample_topics is distinct from private.category_domain_samples_after(old.sample_topics, new.sample_topics)) then
                raise exception 'Recording a category domain appends its topic to the stored samples and keeps the last 6.'
                    using errcode = '42501';
            end if;
        end if;
    end if;
    return new;
end
$$;
revoke all on function private.check_category_domain_write(), private.category_domain_samples_after(jsonb, jsonb) from public;

drop trigger if exists category_domains_bounds on public.category_domains;
create trigger category_domains_bounds before insert or update on public.category_domains
    for each row execute function private.check_category_domain_write();

create or replace function public.match_category_domains(
    query_embedding text,
    match_count     integer default 5,
    match_threshold double precision default 0.0,
    match_language  text default null,
    match_skill     text default null)
returns table (id text, language text, skill text, domain text, usage_count integer, sample_topics jsonb,
               similarity double precision)
language plpgsql stable
set search_path = pg_catalog
as $$
declare
    q double precision[];
begin
    if query_embedding is not null then
        q := private.category_domain_vector(query_embedding);
        if q is null then
            raise exception 'query_embedding is a list of at most 4096 numbers, each 0 or of a magnitude from 1e-150 to 1e6, in at most 131072 bytes of text.'
                using errcode = '22023';
        end if;
    end if;
    if q is null or cardinality(q) = 0 then
        return;
    end if;
    return query
    with scored as (
        select c.id, c.language, c.skill, c.domain, c.usage_count, c.sample_topics,
               private.cosine_similarity(private.category_domain_vector(c.embedding), q) as similarity
          from public.category_domains c
         where (match_language is null or lower(c.language) = lower(match_language))
           and (match_skill is null or lower(c.skill) = lower(match_skill))
    )
    select * from scored s
     where s.similarity is not null and s.similarity >= coalesce(match_threshold, 0)
     order by s.similarity desc, s.usage_count desc, s.id
     limit least(greatest(coalesce(match_count, 5), 0), 100);
end
$$;

revoke all on function private.category_domain_vector(text) from public;
grant execute on function private.category_domain_vector(text) to anon, authenticated, service_role;
grant execute on function private.category_domain_samples_after(jsonb, jsonb) to anon, authenticated, service_role;
