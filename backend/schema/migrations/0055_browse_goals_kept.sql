-- Browse's goal index, kept as the decks change.
--
-- Without a search, browse_goal_index used to group every visible deck of the catalogue for each
-- page of 24. Its entries now live in private.browse_goals, one row per bucket and path, with the
-- number of decks at or below the path and of distinct categories one level further down
-- (private.browse_goal_children holds how many decks each of those has, so a category that loses
-- its last deck is no longer counted). Statement triggers on public.decks change the rows in the
-- statement that changes the decks, and a page is read from an index in the order it is shown.
--
-- A deck counts, as before, when its category holds more than blanks; its entry is the path of its
-- first three levels, the name of the last of them and the fourth level. The buckets:
--   'public'             the decks whose visibility is public or curated (scope "public")
--   'mine:<account>'     every deck of the account, coalesce(nullif(owner_id, ''), user_id) (scope "mine")
--   'private:<account>'  the account's other decks; scope "both" is 'public' joined with these
-- With a search the entries are still counted from the decks the search finds (through the search
-- indexes), as before.

-- The levels of a category as the goal index reads them; null when it has nothing but blanks.
-- Both functions are inlined where they are called (no settings of their own), so the triggers
-- below do not run a statement per deck; they name every function with its schema.
create or replace function private.browse_goal_levels(category text) returns text[]
language sql immutable parallel safe
as $$
    select case when pg_catalog.btrim(coalesce(category, '')) operator(pg_catalog.<>) ''
                then pg_catalog.regexp_split_to_array(
                         pg_catalog.regexp_replace(pg_catalog.btrim(category), '\s*>\s*', ' > ', 'g'), ' > ') end
$$;

-- The goal index entries one deck makes: one per bucket it is in.
create or replace function private.browse_goal_entries(
    category text, visibility text, owner_id text, user_id text)
returns table (bucket text, path text, display_name text, child text)
language sql immutable parallel safe
as $$
    select b.bucket,
           pg_catalog.array_to_string(l.levels[1:3], ' > '),
           l.levels[least(pg_catalog.cardinality(l.levels), 3)],
           l.levels[4]
      from (select private.browse_goal_levels(category) as levels,
                   visibility operator(pg_catalog.=) any (array['public', 'curated']) as shown,
                   coalesce(nullif(owner_id, ''), user_id) as account) l,
           lateral (values (case when l.shown then 'public' end),
                           ('mine:' operator(pg_catalog.||) l.account),
                           (case when not l.shown then 'private:' operator(pg_catalog.||) l.account end)) as b(bucket)
     where l.levels is not null and b.bucket is not null
$$;

create table if not exists private.browse_goals (
    bucket       text not null,
    path         text not null,
    display_name text not null,
    deck_count   bigint not null,
    child_count  bigint not null,
    primary key (bucket, path)
);
create index if not exists browse_goals_page_idx on private.browse_goals (bucket, deck_count desc, path);

create table if not exists private.browse_goal_children (
    bucket     text not null,
    path       text not null,
    child      text not null,
    deck_count bigint not null,
    primary key (bucket, path, child)
);
revoke all on private.browse_goals, private.browse_goal_children from public, anon, authenticated, service_role;

-- Applies the change of one statement: for each bucket, path and fourth level (null: none) the
-- number of decks gained (negative: lost), each combination once. The paths' rows are locked first,
-- in one order, so that two statements changing the same path count its categories one after the
-- other.
create or replace function private.apply_browse_goal_changes(
    buckets text[], paths text[], names text[], children text[], changes bigint[])
returns void
language plpgsql security definer
set search_path = pg_catalog
as $$
begin
    if coalesce(cardinality(buckets), 0) = 0 then
        return;
    end if;
    insert into private.browse_goals as g (bucket, path, display_name, deck_count, child_count)
    select c.bucket, c.path, min(c.name), sum(c.change), 0
      from unnest(buckets, paths, names, children, changes) as c(bucket, path, name, child, change)
     group by c.bucket, c.path
     order by c.bucket, c.path
    on conflict (bucket, path) do update set deck_count = g.deck_count + excluded.deck_count;

    with changed as (
        select c.bucket, c.path, c.child, c.change, coalesce(k.deck_count, 0) as before
          from unnest(buckets, paths, children, changes) as c(bucket, path, child, change)
          left join private.browse_goal_children k
                 on k.bucket = c.bucket and k.path = c.path and k.child = c.child
         where c.child is not null
    ), kept as (
        insert into private.browse_goal_children as k (bucket, path, child, deck_count)
        select c.bucket, c.path, c.child, c.change from changed c where c.before + c.change > 0
        on conflict (bucket, path, child) do update set deck_count = k.deck_count + excluded.deck_count
    ), gone as (
        delete from private.browse_goal_children k
         using changed c
         where c.before + c.change <= 0 and k.bucket = c.bucket and k.path = c.path and k.child = c.child
    )
    update private.browse_goals g
       set child_count = g.child_count + s.change
      from (select c.bucket, c.path,
                   sum(case when c.before = 0 and c.change > 0 then 1
                            when c.before > 0 and c.before + c.change <= 0 then -1
                            else 0 end) as change
              from changed c
             group by c.bucket, c.path) s
     where s.change <> 0 and g.bucket = s.bucket and g.path = s.path;

    delete from private.browse_goals g
     using unnest(buckets, paths) as c(bucket, path)
     where g.bucket = c.bucket and g.path = c.path and g.deck_count <= 0;
end
$$;

-- The statement triggers: the decks a statement added count once, those it removed minus once, an
-- updated deck both (so an update that moves no entry changes nothing). A trigger sees only the
-- transition tables it declares, so each operation has a body of its own.
create or replace function private.keep_browse_goals_insert() returns trigger
language plpgsql security definer
set search_path = pg_catalog
as $$
declare
    buckets text[]; paths text[]; names text[]; children text[]; changes bigint[];
begin
    select array_agg(s.bucket), array_agg(s.path), array_agg(s.name), array_agg(s.child), array_agg(s.change)
      into buckets, paths, names, children, changes
      from (select e.bucket, e.path, min(e.display_name) as name, e.child, count(*) as change
              from browse_goal_added d,
                   lateral private.browse_goal_entries(d.category, d.visibility, d.owner_id, d.user_id) e
             group by e.bucket, e.path, e.child) s;
    perform private.apply_browse_goal_changes(buckets, paths, names, children, changes);
    return null;
end
$$;

create or replace function private.keep_browse_goals_delete() returns trigger
language plpgsql security definer
set search_path = pg_catalog
as $$
declare
    buckets text[]; paths text[]; names text[]; children text[]; changes bigint[];
begin
    select array_agg(s.bucket), array_agg(s.path), array_agg(s.name), array_agg(s.child), array_agg(s.change)
      into buckets, paths, names, children, changes
      from (select e.bucket, e.path, min(e.display_name) as name, e.child, -count(*) as change
              from browse_goal_removed d,
                   lateral private.browse_goal_entries(d.category, d.visibility, d.owner_id, d.user_id) e
             group by e.bucket, e.path, e.child) s;
    perform private.apply_browse_goal_changes(buckets, paths, names, children, changes);
    return null;
end
$$;

create or replace function private.keep_browse_goals_update() returns trigger
language plpgsql security definer
set search_path = pg_catalog
as $$
declare
    buckets text[]; paths text[]; names text[]; children text[]; changes bigint[];
begin
    select array_agg(s.bucket), array_agg(s.path), array_agg(s.name), array_agg(s.child), array_agg(s.change)
      into buckets, paths, names, children, changes
      from (select e.bucket, e.path, min(e.display_name) as name, e.child, sum(d.change) as change
              from (select n.category, n.visibility, n.owner_id, n.user_id, 1 as change from browse_goal_added n
                    union all
                    select o.category, o.visibility, o.owner_id, o.user_id, -1 from browse_goal_removed o) d,
                   lateral private.browse_goal_entries(d.category, d.visibility, d.owner_id, d.user_id) e
             group by e.bucket, e.path, e.child
            having sum(d.change) <> 0) s;
    perform private.apply_browse_goal_changes(buckets, paths, names, children, changes);
    return null;
end
$$;

create or replace function private.clear_browse_goals() returns trigger
language plpgsql security definer
set search_path = pg_catalog
as $$
begin
    delete from private.browse_goal_children;
    delete from private.browse_goals;
    return null;
end
$$;

drop trigger if exists decks_browse_goals_insert on public.decks;
drop trigger if exists decks_browse_goals_update on public.decks;
drop trigger if exists decks_browse_goals_delete on public.decks;
drop trigger if exists decks_browse_goals_truncate on public.decks;
create trigger decks_browse_goals_insert after insert on public.decks
    referencing new table as browse_goal_added
    for each statement execute function private.keep_browse_goals_insert();
create trigger decks_browse_goals_update after update on public.decks
    referencing old table as browse_goal_removed new table as browse_goal_added
    for each statement execute function private.keep_browse_goals_update();
create trigger decks_browse_goals_delete after delete on public.decks
    referencing old table as browse_goal_removed
    for each statement execute function private.keep_browse_goals_delete();
create trigger decks_browse_goals_truncate after truncate on public.decks
    for each statement execute function private.clear_browse_goals();

-- The decks already there.
lock table public.decks in share mode;
truncate private.browse_goal_children, private.browse_goals;
insert into private.browse_goals (bucket, path, display_name, deck_count, child_count)
select e.bucket, e.path, min(e.display_name), count(*), count(distinct e.child)
  from public.decks d,
       lateral private.browse_goal_entries(d.category, d.visibility, d.owner_id, d.user_id) e
 group by e.bucket, e.path;
insert into private.browse_goal_children (bucket, path, child, deck_count)
select e.bucket, e.path, e.child, count(*)
  from public.decks d,
       lateral private.browse_goal_entries(d.category, d.visibility, d.owner_id, d.user_id) e
 where e.child is not null
 group by e.bucket, e.path, e.child;

-- A page of the kept index for `mode` ('public' or 'mine') and the caller `account`, in the order
-- the grouping gave: most decks first, then by path. Each statement is planned for the values of
-- its call (a plan made for any bucket could read a whole bucket's rows).
create or replace function private.browse_kept_goals(mode text, account text, limit_count bigint, offset_count bigint)
returns table (category_path text, display_name text, deck_count bigint, child_count bigint)
language plpgsql stable
set search_path = pg_catalog
as $$
begin
    if mode not in ('public', 'mine') then
        return;
    end if;
    return query execute '
    select g.path, g.display_name, g.deck_count, g.child_count
      from private.browse_goals g
     where g.bucket = $1
     order by g.deck_count desc, g.path
     limit $2 offset $3'
    using case mode when 'public' then 'public' else 'mine:' || account end, limit_count, offset_count;
end
$$;

-- The same for "both": the account's own decks that are not public join the public entries. Only
-- the entries of the first `offset + limit` public paths and of the account's paths can be on the
-- page, as the account's decks only raise a path's count; each is looked up by its key.
create or replace function private.browse_kept_goals_both(account text, limit_count bigint, offset_count bigint)
returns table (category_path text, display_name text, deck_count bigint, child_count bigint)
language plpgsql stable
set search_path = pg_catalog
as $$
begin
    return query execute '
    with own as (
        select g.path, g.display_name, g.deck_count
          from private.browse_goals g
         where g.bucket = $1
    ), shown as (
        select g.path
          from private.browse_goals g
         where g.bucket = ''public''
         order by g.deck_count desc, g.path
         limit $2 + $3
    ), paths as (
        select s.path from shown s
        union
        select o.path from own o
    ), joined as (
        select p.path,
               coalesce(pub.display_name, o.display_name) as display_name,
               coalesce(pub.deck_count, 0) + coalesce(o.deck_count, 0) as deck_count,
               coalesce(pub.child_count, 0)
                 + case when o.path is null then 0 else
                       (select count(*)
                          from private.browse_goal_children k
                         where k.bucket = $1 and k.path = p.path
                           and not exists (select 1 from private.browse_goal_children c
                                            where c.bucket = ''public'' and c.path = p.path and c.child = k.child))
                   end as child_count
          from paths p
          left join lateral (select g.display_name, g.deck_count, g.child_count
                               from private.browse_goals g
                              where g.bucket = ''public'' and g.path = p.path
                              limit 1) pub on true
          left join own o on o.path = p.path
    )
    select j.path, j.display_name, j.deck_count, j.child_count
      from joined j
     order by j.deck_count desc, j.path
     limit $2 offset $3'
    using 'private:' || account, limit_count, offset_count;
end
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
    terms    record;
    mode     text := lower(btrim(coalesce(scope, 'both')));
    page     integer := least(greatest(coalesce(limit_count, 24), 0), 500);
    skipped  integer := greatest(coalesce(offset_count, 0), 0);
begin
    if mode not in ('both', 'public', 'mine') then
        raise exception 'Unknown browse scope "%".', scope using errcode = '22023';
    end if;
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
    return query execute private.browse_goals_statement(cardinality(terms.patterns), mode,
                                                        cardinality(terms.prefixes) > 0, cardinality(terms.fragments))
        using terms.patterns,
              private.uid(),
              page,
              skipped,
              terms.prefixes,
              terms.fragments;
end
$$;

revoke all on function
    private.browse_goal_levels(text),
    private.browse_goal_entries(text, text, text, text),
    private.apply_browse_goal_changes(text[], text[], text[], text[], bigint[]),
    private.keep_browse_goals_insert(),
    private.keep_browse_goals_update(),
    private.keep_browse_goals_delete(),
    private.clear_browse_goals(),
    private.browse_kept_goals(text, text, bigint, bigint),
    private.browse_kept_goals_both(text, bigint, bigint)
from public;
