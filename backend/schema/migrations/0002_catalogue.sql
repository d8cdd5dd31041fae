-- The shared deck catalogue and the tables that hang off a deck.

create table public.decks (
    id                  text primary key default gen_random_uuid()::text,
    topic               text not null default '',
    difficulty          text,
    focus               text,
    format_rules        text,
    category            text,
    image_style         text,
    language            text,
    answer_language     text,
    voice_id            text,
    card_count          integer not null default 0,
    generation_settings jsonb,
    byte_size           bigint,
    owner_id            text,
    user_id             text,
    visibility          text not null default 'private',
    source_deck_id      text,
    master_id           text,
    rating_avg          double precision,
    rating_count        integer not null default 0,
    created_at          timestamptz not null default now(),
    updated_at          timestamptz not null default now()
);
create index decks_created_at_idx on public.decks (created_at desc);
create index decks_visibility_idx on public.decks (visibility, created_at desc);
create index decks_owner_id_idx on public.decks (owner_id);
create index decks_user_id_idx on public.decks (user_id);
create index decks_source_deck_id_idx on public.decks (source_deck_id);
create index decks_master_id_idx on public.decks (master_id);
create index decks_category_lower_idx on public.decks (lower(category) text_pattern_ops);

create table public.deck_cards (
    deck_id          text not null references public.decks (id) on delete cascade,
    card_id          text not null,
    card_index       integer not null default 0,
    question         text,
    question_ruby    jsonb,
    question_reading text,
    answer           text,
    answer_ruby      jsonb,
    answer_reading   text,
    image_prompt     text,
    audio_text       text,
    image_path       text,
    audio_path       text,
    master_card_id   text,
    created_at       timestamptz not null default now(),
    updated_at       timestamptz not null default now(),
    primary key (deck_id, card_id)
);
create index deck_cards_order_idx on public.deck_cards (deck_id, card_index);

create table public.deck_masters (
    id          text primary key default gen_random_uuid()::text,
    topic       text not null default '',
    skill       text,
    language    text,
    category    text,
    domain      text,
    image_style text,
    card_count  integer not null default 0,
    created_at  timestamptz not null default now(),
    updated_at  timestamptz not null default now()
);
create index deck_masters_topic_idx on public.deck_masters (topic);
create index deck_masters_created_at_idx on public.deck_masters (created_at desc);

create table public.deck_card_masters (
    id         text primary key default gen_random_uuid()::text,
    master_id  text not null references public.deck_masters (id) on delete cascade,
    card_key   text,
    prompt     text,
    image_path text,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index deck_card_masters_master_id_idx on public.deck_card_masters (master_id);

create table public.deck_previews (
    deck_id    text primary key references public.decks (id) on delete cascade,
    image_path text,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index deck_previews_image_path_idx on public.deck_previews (image_path);

create table public.deck_ratings (
    deck_id    text not null references public.decks (id) on delete cascade,
    user_id    text not null,
    rating     integer not null check (rating between 1 and 5),
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (deck_id, user_id)
);
create index deck_ratings_user_id_idx on public.deck_ratings (user_id);

create table public.deck_reports (
    id          text primary key default gen_random_uuid()::text,
    deck_id     text not null references public.decks (id) on delete cascade,
    reporter_id text not null,
    reason      text not null default '',
    details     text,
    status      text not null default 'open',
    created_at  timestamptz not null default now(),
    updated_at  timestamptz not null default now()
);
create index deck_reports_created_at_idx on public.deck_reports (created_at desc);
create index deck_reports_deck_id_idx on public.deck_reports (deck_id);

create table public.deck_shares (
    deck_id    text not null references public.decks (id) on delete cascade,
    user_id    text not null,
    shared_by  text,
    created_at timestamptz not null default now(),
    primary key (deck_id, user_id)
);
create index deck_shares_user_id_idx on public.deck_shares (user_id, created_at desc);

create table public.deck_presets (
    id          text primary key default gen_random_uuid()::text,
    title       text not null default '',
    description text,
    definition  jsonb,
    is_active   boolean not null default true,
    created_at  timestamptz not null default now(),
    updated_at  timestamptz not null default now()
);

create table public.category_covers (
    category_key  text primary key,
    category_path text,
    display_name  text,
    image_path    text,
    image_url     text,
    prompt        text,
    created_at    timestamptz not null default now(),
    updated_at    timestamptz not null default now()
);

create table public.category_cover_candidates (
    category_key  text primary key,
    category_path text,
    display_name  text,
    image_path    text,
    image_url     text,
    prompt        text,
    created_at    timestamptz not null default now(),
    updated_at    timestamptz not null default now()
);

create table public.language_display_profiles (
    language_key      text primary key,
    language_label    text,
    display_mode      text not null default 'plain',
    reading_system    text,
    ruby_segment_hint text,
    enabled           boolean not null default true,
    created_at        timestamptz not null default now(),
    updated_at        timestamptz not null default now()
);

create table public.category_domains (
    id            text primary key default gen_random_uuid()::text,
    language      text,
    skill         text,
    domain        text not null,
    usage_count   integer not null default 1,
    sample_topics jsonb not null default '[]'::jsonb,
    embedding     text,
    created_at    timestamptz not null default now(),
    updated_at    timestamptz not null default now(),
    constraint category_domains_key unique nulls not distinct (language, skill, domain)
);
create index category_domains_lookup_idx on public.category_domains (lower(language), lower(skill));

-- updated_at follows every change.
do $$
declare
    t text;
begin
    foreach t in array array['decks', 'deck_cards', 'deck_masters', 'deck_card_masters', 'deck_previews',
                             'deck_ratings', 'deck_reports', 'deck_presets', 'category_covers',
                             'category_cover_candidates', 'language_display_profiles', 'category_domains']
    loop
        execute format('create trigger %I before update on public.%I '
                       'for each row execute function private.touch_updated_at()', t || '_touch', t);
    end loop;
end
$$;

-- Deck access, decided without row-level security so the policies of decks,
-- deck_shares and the deck children can refer to each other without recursing.
create or replace function private.owns_deck(deck_id text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select exists (
        select 1 from public.decks d
         where d.id = owns_deck.deck_id
           and coalesce(nullif(d.owner_id, ''), d.user_id) = private.uid())
$$;

create or replace function private.deck_shared_with_me(deck_id text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select exists (
        select 1 from public.deck_shares s
         where s.deck_id = deck_shared_with_me.deck_id and s.user_id = private.uid())
$$;

create or replace function private.can_read_deck(deck_id text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select private.is_owner()
        or exists (
            select 1 from public.decks d
             where d.id = can_read_deck.deck_id
               and (d.visibility in ('public', 'curated')
                    or coalesce(nullif(d.owner_id, ''), d.user_id) = private.uid()))
        or private.deck_shared_with_me(deck_id)
$$;

create or replace function private.can_edit_deck(deck_id text) returns boolean
language sql stable security definer
set search_path = pg_catalog
as $$
    select private.is_owner() or private.owns_deck(deck_id)
$$;

revoke all on function private.owns_deck(text), private.deck_shared_with_me(text),
    private.can_read_deck(text), private.can_edit_deck(text) from public;
grant execute on function private.owns_deck(text), private.deck_shared_with_me(text),
    private.can_read_deck(text), private.can_edit_deck(text) to anon, authenticated, service_role;

-- The rating figures on a deck are the server's: raters cannot update the deck row,
-- and no client may write them directly.
create or replace function private.keep_deck_rating_columns() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user in ('anon', 'authenticated') then
        if tg_op = 'INSERT' then
            new.rating_avg := null;
            new.rating_count := 0;
        else
            new.rating_avg := old.rating_avg;
            new.rating_count := old.rating_count;
        end if;
    end if;
    return new;
end
$$;
create trigger decks_keep_rating_columns before insert or update on public.decks
    for each row execute function private.keep_deck_rating_columns();

create or replace function private.refresh_deck_rating() returns trigger
language plpgsql security definer
set search_path = pg_catalog
as $$
declare
    target text;
begin
    foreach target in array array[case when tg_op <> 'INSERT' then old.deck_id end,
                                  case when tg_op <> 'DELETE' then new.deck_id end]
    loop
        continue when target is null;
        update public.decks d
           set rating_avg = r.avg_rating, rating_count = r.n
          from (select avg(rating)::double precision as avg_rating, count(*)::integer as n
                  from public.deck_ratings where deck_id = target) r
         where d.id = target;
    end loop;
    return null;
end
$$;
create trigger deck_ratings_refresh after insert or update or delete on public.deck_ratings
    for each row execute function private.refresh_deck_rating();

-- Row-level security ---------------------------------------------------------------

alter table public.decks enable row level security;
create policy decks_select on public.decks for select to anon, authenticated
    using (visibility in ('public', 'curated')
           or coalesce(nullif(owner_id, ''), user_id) = private.uid()
           or private.is_owner()
           or private.deck_shared_with_me(id));
create policy decks_insert on public.decks for insert to authenticated
    with check (private.is_owner() or coalesce(nullif(owner_id, ''), user_id) = private.uid());
create policy decks_update on public.decks for update to authenticated
    using (private.is_owner() or coalesce(nullif(owner_id, ''), user_id) = private.uid())
    with check (private.is_owner() or coalesce(nullif(owner_id, ''), user_id) = private.uid());
create policy decks_delete on public.decks for delete to authenticated
    using (private.is_owner() or coalesce(nullif(owner_id, ''), user_id) = private.uid());

alter table public.deck_cards enable row level security;
create policy deck_cards_select on public.deck_cards for select to anon, authenticated
    using (private.can_read_deck(deck_id));
create policy deck_cards_insert on public.deck_cards for insert to authenticated
    with check (private.can_edit_deck(deck_id));
create policy deck_cards_update on public.deck_cards for update to authenticated
    using (private.can_edit_deck(deck_id)) with check (private.can_edit_deck(deck_id));
create policy deck_cards_delete on public.deck_cards for delete to authenticated
    using (private.can_edit_deck(deck_id));

-- Masters and previews are written by the worker (service role) and edited by owners.
alter table public.deck_masters enable row level security;
create policy deck_masters_select on public.deck_masters for select to anon, authenticated using (true);
create policy deck_masters_write on public.deck_masters for all to authenticated
    using (private.is_owner()) with check (private.is_owner());

alter table public.deck_card_masters enable row level security;
create policy deck_card_masters_select on public.deck_card_masters for select to anon, authenticated using (true);
create policy deck_card_masters_write on public.deck_card_masters for all to authenticated
    using (private.is_owner()) with check (private.is_owner());

alter table public.deck_previews enable row level security;
create policy deck_previews_select on public.deck_previews for select to anon, authenticated using (true);
create policy deck_previews_write on public.deck_previews for all to authenticated
    using (private.is_owner()) with check (private.is_owner());
create policy deck_previews_delete_own_deck on public.deck_previews for delete to authenticated
    using (private.owns_deck(deck_id));

alter table public.deck_ratings enable row level security;
create policy deck_ratings_select on public.deck_ratings for select to authenticated
    using (user_id = private.uid());
create policy deck_ratings_insert on public.deck_ratings for insert to authenticated
    with check (user_id = private.uid() and private.can_read_deck(deck_id));
create policy deck_ratings_update on public.deck_ratings for update to authenticated
    using (user_id = private.uid())
    with check (user_id = private.uid() and private.can_read_deck(deck_id));
create policy deck_ratings_delete on public.deck_ratings for delete to authenticated
    using (user_id = private.uid() or private.can_edit_deck(deck_id));

-- Anyone signed in may report a deck they can see; only owners read the reports.
alter table public.deck_reports enable row level security;
create policy deck_reports_insert on public.deck_reports for insert to authenticated
    with check (reporter_id = private.uid() and status = 'open' and private.can_read_deck(deck_id));
create policy deck_reports_select on public.deck_reports for select to authenticated
    using (private.is_owner());
create policy deck_reports_update on public.deck_reports for update to authenticated
    using (private.is_owner()) with check (private.is_owner());
create policy deck_reports_delete on public.deck_reports for delete to authenticated
    using (private.can_edit_deck(deck_id));

-- Shares are made by the share function (service role); the recipient and the deck's
-- owner see them.
alter table public.deck_shares enable row level security;
create policy deck_shares_select on public.deck_shares for select to authenticated
    using (user_id = private.uid() or private.can_edit_deck(deck_id));
create policy deck_shares_write on public.deck_shares for insert to authenticated
    with check (private.is_owner());
create policy deck_shares_delete on public.deck_shares for delete to authenticated
    using (user_id = private.uid() or private.can_edit_deck(deck_id));

alter table public.deck_presets enable row level security;
create policy deck_presets_select on public.deck_presets for select to anon, authenticated using (true);
create policy deck_presets_write on public.deck_presets for all to authenticated
    using (private.is_owner()) with check (private.is_owner());

-- Covers are generated from any signed-in user's screens; owners approve and remove.
alter table public.category_covers enable row level security;
create policy category_covers_select on public.category_covers for select to anon, authenticated using (true);
create policy category_covers_insert on public.category_covers for insert to authenticated with check (true);
create policy category_covers_update on public.category_covers for update to authenticated using (true) with check (true);
create policy category_covers_delete on public.category_covers for delete to authenticated using (private.is_owner());

alter table public.category_cover_candidates enable row level security;
create policy category_cover_candidates_select on public.category_cover_candidates for select to anon, authenticated using (true);
create policy category_cover_candidates_insert on public.category_cover_candidates for insert to authenticated with check (true);
create policy category_cover_candidates_update on public.category_cover_candidates for update to authenticated using (true) with check (true);
create policy category_cover_candidates_delete on public.category_cover_candidates for delete to authenticated using (private.is_owner());

alter table public.language_display_profiles enable row level security;
create policy language_display_profiles_select on public.language_display_profiles for select to anon, authenticated using (true);
create policy language_display_profiles_write on public.language_display_profiles for all to authenticated
    using (private.is_owner()) with check (private.is_owner());

-- Every local generation records its domain, so signed-in users read and write them.
alter table public.category_domains enable row level security;
create policy category_domains_select on public.category_domains for select to authenticated using (true);
create policy category_domains_insert on public.category_domains for insert to authenticated with check (true);
create policy category_domains_update on public.category_domains for update to authenticated using (true) with check (true);
create policy category_domains_delete on public.category_domains for delete to authenticated using (private.is_owner());
