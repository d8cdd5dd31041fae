-- A user's analytics events: the owner's view of a user reads her latest fifty and deleting an
-- account removes all of hers, each through this index instead of reading every event.
create index if not exists analytics_events_user_idx on public.analytics_events (user_id, created_at desc);
