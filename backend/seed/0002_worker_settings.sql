-- Backend settings of the local backend: the application manages the worker itself, so a deck
-- queued from Studio, Home or the Library starts the local worker at once (start on queue, no
-- instance kept running while the queue is empty) and the job runs without a visit to the
-- console's Start button. Applied when the folder is first seeded; an owner's later choices in
-- the console are never overwritten.
insert into public.app_settings (id, auto_manage_worker, worker_start_on_queue, worker_min_instances)
values (1, true, true, 0)
on conflict (id) do nothing;
