-- The worker numbers of the settings row are 64-bit whole numbers in the application and the
-- console form; their columns hold the same range, so a number the console accepts is stored as
-- typed instead of failing the write.

alter table public.app_settings
    alter column worker_min_instances               type bigint,
    alter column worker_max_instances               type bigint,
    alter column worker_idle_shutdown_minutes       type bigint,
    alter column worker_cooldown_seconds            type bigint,
    alter column worker_max_parallel_jobs           type bigint,
    alter column worker_max_inflight_images         type bigint,
    alter column worker_max_inflight_audio          type bigint,
    alter column worker_max_inflight_text           type bigint,
    alter column worker_max_inflight_requests_total type bigint;
