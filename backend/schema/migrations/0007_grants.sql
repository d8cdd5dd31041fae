-- Table rights of the request roles. Row-level security (enabled on every table)
-- decides which rows; these grants decide which verbs reach the policies at all.
-- Visitors without a session only read, and record analytics events.

grant select, insert, update, delete on all tables in schema public to authenticated, service_role;
grant select on all tables in schema public to anon;
grant insert on public.analytics_events to anon;
grant usage, select on all sequences in schema public to anon, authenticated, service_role;
