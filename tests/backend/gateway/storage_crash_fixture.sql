-- The storage crash tests' bucket, and a hold at the commit: every change of an object row takes
-- advisory lock 7307 when its transaction commits, so while a test holds that lock a gateway's
-- upload or removal stops after its file work and before its commit, where a crash is made.

insert into storage.buckets (id, name, public) values ('crash-objects', 'crash-objects', true);

create function public.storage_crash_hold() returns trigger
language plpgsql as $$
begin
    perform pg_advisory_xact_lock(7307);
    return null;
end
$$;
grant execute on function public.storage_crash_hold() to anon, authenticated, service_role;
create constraint trigger storage_crash_hold after insert or update or delete on storage.objects
    deferrable initially deferred for each row execute function public.storage_crash_hold();
