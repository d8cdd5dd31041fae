-- The insert-latency probe leaves its finished row in the job queue, where the console lists it
-- as a latency check; a user has no delete of their own on the queue again.
drop policy if exists generation_jobs_delete_own_probe on public.generation_jobs;
