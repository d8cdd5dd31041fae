-- Applied by a superuser.
-- Whenever a table joins or leaves the publication "supabase_realtime", its notify trigger is
-- added or removed (realtime.sync_publication, in 0004_realtime.sql). Only a superuser may make an
-- event trigger, so on a database its administrator runs this file is part of the one-time set-up,
-- made before the schema: until realtime.sync_publication exists the trigger does nothing.

create schema if not exists realtime;

create or replace function realtime.on_publication_change() returns event_trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if pg_catalog.to_regprocedure('realtime.sync_publication()') is not null then
        perform realtime.sync_publication();
    end if;
end
$$;

do $$
begin
    if exists (select 1 from pg_event_trigger where evtname = 'tivorn_realtime_publication') then
        drop event trigger tivorn_realtime_publication;
    end if;
end
$$;
create event trigger tivorn_realtime_publication on ddl_command_end
    when tag in ('CREATE PUBLICATION', 'ALTER PUBLICATION')
    execute function realtime.on_publication_change();

revoke all on function realtime.on_publication_change() from public;
