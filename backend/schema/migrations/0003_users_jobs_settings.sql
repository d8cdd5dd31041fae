-- Per-user data (study goals, generation jobs, analytics), the shared settings row and
-- the administrators' notes on users.

create table public.user_goals (
    id            text primary key default gen_random_uuid()::text,
    user_id       text not null,
    goal_text     text not null default '',
    goal_type     text not null default 'language',
    category_path text,
    language      text,
    skill         text,
    topic         text,
    is_active     boolean not null default true,
    created_at    timestamptz not null default now(),
    updated_at    timestamptz not null default now()
);
create index user_goals_user_id_idx on public.user_goals (user_id, created_at desc);

create table public.user_goal_decks (
    id              text primary key default gen_random_uuid()::text,
    user_id         text not null,
    goal_id         text references public.user_goals (id) on delete cascade,
    deck_id         text not null references public.decks (id) on delete cascade,
    status          text not null default 'queued',
    last_card_count integer,
    last_synced_at  timestamptz,
    created_at      timestamptz not null default now(),
    updated_at      timestamptz not null default now(),
    constraint user_goal_decks_user_deck_key unique (user_id, deck_id)
);
create index user_goal_decks_user_id_idx on public.user_goal_decks (user_id, created_at desc);
create index user_goal_decks_goal_id_idx on public.user_goal_decks (goal_id);

create table public.generation_jobs (
    id             text primary key default gen_random_uuid()::text,
    user_id        text not null,
    request        jsonb not null default '{}'::jsonb,
    deck_id        text,
    job_type       text,
    status         text not null default 'queued'
                   check (status in ('queued', 'running', 'completed', 'failed', 'canceled')),
    progress       jsonb,
    error          text,
    result_deck_id text,
    claimed_by     text,
    claimed_at     timestamptz,
    finished_at    timestamptz,
    created_at     timestamptz not null default now(),
    updated_at     timestamptz not null default now()
);
create index generation_jobs_user_idx on public.generation_jobs (user_id, updated_at desc);
create index generation_jobs_queue_idx on public.generation_jobs (created_at) where status = 'queued';
create index generation_jobs_created_at_idx on public.generation_jobs (created_at desc);

create table public.app_settings (
    id                                 integer primary key check (id = 1),
    -- configuration overrides
    openai_text_model                  text,
    openai_image_model                 text,
    openai_vision_model                text,
    openai_embedding_model             text,
    openai_base_url                    text,
    openai_text_pricing_json           jsonb,
    openai_image_pricing_json          jsonb,
    openai_text_input_per_million      double precision,
    openai_text_output_per_million     double precision,
    openai_image_1024_cost             double precision,
    elevenlabs_model_id                text,
    elevenlabs_base_url                text,
    elevenlabs_voice_id                text,
    elevenlabs_voice_id_en             text,
    elevenlabs_voice_id_es             text,
    elevenlabs_voice_id_fr             text,
    generator_text_default             boolean,
    generator_image_default            boolean,
    generator_audio_default            boolean,
    generator_batch_mode_default       boolean,
    generator_batch_grid_default       integer,
    generator_card_count_default       integer,
    generator_batch_count_default      integer,
    studio_generation_disabled         boolean,
    category_cover_style_prompt        text,
    topic_advisor_limit                integer,
    topic_advisor_dismissed            jsonb,
    home_goal_limit                    integer,
    home_feed_buffer                   integer,
    -- backend and worker settings
    allow_user_backend_generation      boolean,
    force_backend_generation           boolean,
    backend_generation_disabled        boolean,
    audio_generation_disabled          boolean,
    backend_worker_control_disabled    boolean,
    master_language_backfill_enabled   boolean,
    master_language_backfill_auto      boolean,
    master_language_backfill_audio     boolean,
    master_language_targets            jsonb,
    auto_manage_worker                 boolean,
    worker_start_on_queue              boolean,
    worker_min_instances               integer,
    worker_max_instances               integer,
    worker_idle_shutdown_minutes       integer,
    worker_cooldown_seconds            integer,
    worker_max_parallel_jobs           integer,
    worker_max_inflight_images         integer,
    worker_max_inflight_audio          integer,
    worker_max_inflight_text           integer,
    worker_max_inflight_requests_total integer,
    created_at                         timestamptz not null default now(),
    updated_at                         timestamptz not null default now()
);

create table public.analytics_events (
    id          bigint generated always as identity primary key,
    event_name  text not null,
    user_id     text,
    session_id  text,
    screen      text,
    metadata    jsonb,
    role        text,
    is_demo     boolean,
    duration_ms bigint,
    success     boolean,
    source      text,
    deck_id     text,
    job_id      text,
    platform    text,
    created_at  timestamptz not null default now()
);
create index analytics_events_time_idx on public.analytics_events (created_at, event_name);

create table public.admin_user_notes (
    user_id    uuid primary key references auth.users (id) on delete cascade,
    note       text not null default '',
    updated_by text,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

do $$
declare
    t text;
begin
    foreach t in array array['user_goals', 'user_goal_decks', 'generation_jobs', 'app_settings', 'admin_user_notes']
    loop
        execute format('create trigger %I before update on public.%I '
                       'for each row execute function private.touch_updated_at()', t || '_touch', t);
    end loop;
end
$$;

-- A client queues a job; only the worker (service role) and the cancel procedure move
-- it on. The one exception is the insert-latency probe, which is written already
-- completed and is never worked.
create or replace function private.new_job_defaults() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user in ('anon', 'authenticated') then
        if new.job_type is distinct from 'latency_check' or new.status is distinct from 'completed' then
            new.status := 'queued';
        end if;
        new.progress := null;
        new.error := null;
        new.result_deck_id := null;
        new.claimed_by := null;
        new.claimed_at := null;
        new.finished_at := case when new.status = 'completed' then now() end;
    end if;
    return new;
end
$$;
create trigger generation_jobs_new_defaults before insert on public.generation_jobs
    for each row execute function private.new_job_defaults();

-- Analytics events may reach the server after the user who recorded them signed out
-- (the client sends its queue later, with another session or none). Rejecting such a
-- batch would block every later batch of that client; instead the event is kept
-- without a user, so nobody can file events under someone else's id.
create or replace function private.analytics_caller_only() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user in ('anon', 'authenticated') then
        if new.user_id is not null and new.user_id is distinct from private.uid() then
            new.user_id := null;
        end if;
        new.created_at := now();
    end if;
    return new;
end
$$;
create trigger analytics_events_caller_only before insert on public.analytics_events
    for each row execute function private.analytics_caller_only();

alter publication supabase_realtime add table public.generation_jobs;

-- Row-level security ---------------------------------------------------------------

alter table public.user_goals enable row level security;
create policy user_goals_own on public.user_goals for all to authenticated
    using (user_id = private.uid()) with check (user_id = private.uid());

alter table public.user_goal_decks enable row level security;
-- The goal subquery sees only the caller's goals (their policy applies), so a link can
-- only point at one of the caller's own goals.
create policy user_goal_decks_own on public.user_goal_decks for all to authenticated
    using (user_id = private.uid())
    with check (user_id = private.uid()
                and (goal_id is null or exists (select 1 from public.user_goals g where g.id = goal_id)));

alter table public.generation_jobs enable row level security;
create policy generation_jobs_select on public.generation_jobs for select to authenticated
    using (user_id = private.uid() or private.is_owner());
create policy generation_jobs_insert on public.generation_jobs for insert to authenticated
    with check (user_id = private.uid());
create policy generation_jobs_delete on public.generation_jobs for delete to authenticated
    using (private.is_owner());

alter table public.app_settings enable row level security;
create policy app_settings_select on public.app_settings for select to anon, authenticated using (true);
create policy app_settings_write on public.app_settings for all to authenticated
    using (private.is_owner()) with check (private.is_owner());

alter table public.analytics_events enable row level security;
create policy analytics_events_insert on public.analytics_events for insert to anon, authenticated
    with check (user_id is null or user_id = private.uid());

alter table public.admin_user_notes enable row level security;
create policy admin_user_notes_owners on public.admin_user_notes for all to authenticated
    using (private.is_owner()) with check (private.is_owner());
