-- Topic policy and grammar support: administered by owners in the console, written
-- by the worker (service role) where audits produce rows.

create table public.topic_policy_rules (
    id          text primary key default gen_random_uuid()::text,
    scope_type  text not null default 'global',
    scope_value text,
    rule_type   text not null default 'block',
    match_type  text not null default 'contains',
    pattern     text not null default '',
    reason      text,
    message     text,
    priority    integer default 100,
    enabled     boolean not null default true,
    created_at  timestamptz not null default now(),
    updated_at  timestamptz not null default now()
);
create index topic_policy_rules_order_idx on public.topic_policy_rules (priority desc nulls last, created_at desc nulls last);

create table public.topic_policy_decisions (
    id         text primary key default gen_random_uuid()::text,
    topic      text,
    language   text,
    category   text,
    decision   text,
    reason     text,
    source     text,
    user_id    text,
    created_at timestamptz not null default now()
);
create index topic_policy_decisions_created_at_idx on public.topic_policy_decisions (created_at desc);

create table public.topic_policy_prompts (
    id         text primary key default gen_random_uuid()::text,
    name       text not null,
    prompt     text not null default '',
    enabled    boolean not null default true,
    version    text,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint topic_policy_prompts_name_key unique (name)
);

create table public.language_grammar_domains (
    id           text primary key default gen_random_uuid()::text,
    language     text not null,
    domain       text not null,
    supported    boolean not null default true,
    display_name text,
    reason       text,
    source       text,
    created_at   timestamptz not null default now(),
    updated_at   timestamptz not null default now(),
    constraint language_grammar_domains_key unique (language, domain)
);

create table public.grammar_audit_issues (
    id               text primary key default gen_random_uuid()::text,
    language         text,
    domain           text,
    topic            text,
    deck_id          text,
    master_id        text,
    issue_type       text,
    reason           text,
    suggested_domain text,
    status           text not null default 'open',
    resolution       text,
    resolved_at      timestamptz,
    created_at       timestamptz not null default now(),
    updated_at       timestamptz not null default now()
);
create index grammar_audit_issues_created_at_idx on public.grammar_audit_issues (created_at desc);

create table public.grammar_audit_results (
    id               text primary key default gen_random_uuid()::text,
    deck_id          text,
    master_id        text,
    language         text,
    domain           text,
    topic            text,
    supported        boolean,
    reason           text,
    suggested_domain text,
    checked_at       timestamptz not null default now()
);
create index grammar_audit_results_checked_at_idx on public.grammar_audit_results (checked_at desc);

create table public.grammar_topic_overrides (
    id         text primary key default gen_random_uuid()::text,
    language   text,
    skill      text,
    domain     text,
    topic      text,
    master_id  text,
    reason     text,
    created_at timestamptz not null default now(),
    constraint grammar_topic_overrides_key unique nulls not distinct (language, skill, domain, topic)
);

do $$
declare
    t text;
begin
    foreach t in array array['topic_policy_rules', 'topic_policy_prompts', 'language_grammar_domains', 'grammar_audit_issues']
    loop
        execute format('create trigger %I before update on public.%I '
                       'for each row execute function private.touch_updated_at()', t || '_touch', t);
    end loop;
    foreach t in array array['topic_policy_rules', 'topic_policy_decisions', 'topic_policy_prompts',
                             'language_grammar_domains', 'grammar_audit_issues', 'grammar_audit_results',
                             'grammar_topic_overrides']
    loop
        execute format('alter table public.%I enable row level security', t);
        execute format('create policy %I on public.%I for all to authenticated '
                       'using (private.is_owner()) with check (private.is_owner())', t || '_owners', t);
    end loop;
end
$$;
