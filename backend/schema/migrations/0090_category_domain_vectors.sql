-- Category domains: the embedding parsed once, where it is written, and a bound on the rows one
-- learner adds.
--
-- match_category_domains used to parse the text embedding of every row of its language and skill
-- on every call, so rows one learner added cost every caller: 10,000 of them took a match past
-- the statement time-out. Now:
--
-- * private.category_domain_rows keeps, per row, its embedding as numbers (null when the text is
--   outside the bounds of 0070, or absent) and the account that added it. A trigger keeps it in
--   step with every write; clients neither read nor write it (who added a shared row is nobody
--   else's business).
-- * A learner adds at most 200 rows (owners and the service any number); the 201st is refused with
--   54000, and two of her inserts at once are counted one after the other.
-- * The match reads, through an index on (language, skill, usage), at most the 200 most used rows
--   of its language and skill that have a readable embedding, and scores each of them once, in
--   the statement itself (private.cosine_similarity, called per row, costs twice as much).

create table if not exists private.category_domain_rows (
    id         text primary key references public.category_domains (id) on delete cascade on update cascade,
    created_by text,
    vector     double precision[]
);
create index if not exists category_domain_rows_created_by_idx on private.category_domain_rows (created_by)
    where created_by is not null;

create index if not exists category_domains_candidates_idx
    on public.category_domains (lower(language), lower(skill), usage_count desc, id);

-- Rows stored before: their numbers now, and no adder (they count against nobody).
insert into private.category_domain_rows (id, vector)
select c.id, private.category_domain_vector(c.embedding) from public.category_domains c
on conflict (id) do update set vector = excluded.vector;

create or replace function private.keep_category_domain_row() returns trigger
language plpgsql security definer
set search_path = pg_catalog
as $$
declare
    account text := private.uid();
    added   bigint;
begin
    if tg_op = 'INSERT' then
        -- The role the request set (current_user is this function's owner here).
        if current_setting('role', true) in ('anon', 'authenticated') and not private.is_owner() then
            if account is null then
                raise exception 'Only a signed-in user may add a category domain.' using errcode = '42501';
            end if;
            -- One learner's inserts at once are counted one after the other.
            perform pg_advisory_xact_lock(hashtextextended('category_domain_rows:' || account, 0));
            select count(*) into added from private.category_domain_rows r where r.created_by = account;
            if added >= 200 then
                raise exception 'A learner may add at most 200 category domains.' using errcode = '54000';
            end if;
        else
            account := null;
        end if;
        insert into private.category_domain_rows (id, created_by, vector)
        values (new.id, account, private.category_domain_vector(new.embedding))
        on conflict (id) do update set created_by = excluded.created_by, vector = excluded.vector;
    elsif new.embedding is distinct from old.embedding then
        update private.category_domain_rows r set vector = private.category_domain_vector(new.embedding) where r.id = new.id;
    end if;
    return null;
end
$$;
revoke all on function private.keep_category_domain_row() from public;

drop trigger if exists category_domains_keep_row on public.category_domains;
create trigger category_domains_keep_row after insert or update on public.category_domains
    for each row execute function private.keep_category_domain_row();

revoke all on table private.category_domain_rows from public, anon, authenticated;
grant select (id, vector) on table private.category_domain_rows to authenticated, service_role;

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
    q      double precision[];
    sorted   text := current_setting('enable_sort');
    compiled text := current_setting('jit');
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
    -- The usual call names a language and a skill: its candidates come through the index in its
    -- order (sorting is kept off for the statement, so that the planner never reads every row
    -- of a language and skill to sort them instead). Without one of them (no such call in the
    -- application), the most used of all.
    -- (The cost a disabled sort adds would also turn compilation of the statement on: it stays off.)
    perform set_config('enable_sort', 'off', true), set_config('jit', 'off', true);
    return query
    with candidates as (
        (select c.id, c.language, c.skill, c.domain, c.usage_count, c.sample_topics, v.vector
           from public.category_domains c
           join private.category_domain_rows v on v.id = c.id
          where match_language is not null and match_skill is not null
            and lower(c.language) = lower(match_language) and lower(c.skill) = lower(match_skill)
            and v.vector is not null
          order by lower(c.language), lower(c.skill), c.usage_count desc, c.id
          limit 200)
        union all
        (select c.id, c.language, c.skill, c.domain, c.usage_count, c.sample_topics, v.vector
           from public.category_domains c
           join private.category_domain_rows v on v.id = c.id
          where (match_language is null or match_skill is null)
            and (match_language is null or lower(c.language) = lower(match_language))
            and (match_skill is null or lower(c.skill) = lower(match_skill))
            and v.vector is not null
          order by c.usage_count desc, c.id
          limit 200)
    ), scored as materialized (
        select c.id, c.language, c.skill, c.domain, c.usage_count, c.sample_topics,
               (select case when cardinality(c.vector) = cardinality(q) and sqrt(sum(x * x)) > 0 and sqrt(sum(y * y)) > 0
                            then sum(x * y) / (sqrt(sum(x * x)) * sqrt(sum(y * y))) end
                  from unnest(c.vector, q) as u(x, y)) as similarity
          from candidates c
    )
    select * from scored s
     where s.similarity is not null and s.similarity >= coalesce(match_threshold, 0)
     order by s.similarity desc, s.usage_count desc, s.id
     limit least(greatest(coalesce(match_count, 5), 0), 100);
    perform set_config('enable_sort', sorted, true), set_config('jit', compiled, true);
end
$$;
