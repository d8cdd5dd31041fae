-- The insert-latency probe removes its own row once the insert has been timed, so the
-- probes do not pile up in the job queue. A user may delete only their own probe rows;
-- every other delete stays with the owner.
create policy generation_jobs_delete_own_probe on public.generation_jobs for delete to authenticated
    using (user_id = private.uid() and job_type = 'latency_check');
