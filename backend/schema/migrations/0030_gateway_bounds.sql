-- One analytics event sent through the data API is bounded in size: the client's events are a
-- name, a few short fields and a small metadata object, so a row far larger than that is refused
-- (HTTP 400) instead of growing the table. Rows written by the service role are not limited.
create or replace function private.analytics_event_size() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
    bytes integer;
begin
    if current_user in ('anon', 'authenticated') then
        bytes := octet_length(to_jsonb(new)::text);
        if bytes > 16384 then
            raise exception 'analytics event too large (% bytes, at most 16384)', bytes
                using errcode = '22001', hint = 'Send less metadata with the event.';
        end if;
    end if;
    return new;
end
$$;
create trigger analytics_events_size before insert on public.analytics_events
    for each row execute function private.analytics_event_size();
