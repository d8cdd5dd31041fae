-- A job that began to publish ends only when its publish is finished or removed. A worker that
-- could not remove what it wrote (the gateway stalled while it published, and again while it
-- cleaned up) used to end the job failed with its publishing mark set: no later claim looked at it
-- again, so the deck kept part of its cards and the charge stayed. A failure is now refused while
-- the mark stands: the job stays running, its lease runs out, and the next claim finishes the
-- publish or removes it (the charge then follows what was written).

create or replace function public.finish_generation_job(job_id text, status text, error text default null,
                                                        result_deck_id text default null, worker_id text default null)
returns boolean
language plpgsql volatile
set search_path = pg_catalog
as $$
declare
    done boolean;
begin
    if status is null or status not in ('completed', 'failed') then
        raise exception 'A job finishes as completed or failed, not "%".', status using errcode = '22023';
    end if;
    update public.generation_jobs g
       set status = finish_generation_job.status,
           error = finish_generation_job.error,
           result_deck_id = coalesce(finish_generation_job.result_deck_id, g.result_deck_id),
           lease_expires_at = null,
           finished_at = now()
     where g.id = finish_generation_job.job_id and g.status = 'running'
       and (finish_generation_job.worker_id is null or g.claimed_by = finish_generation_job.worker_id)
       and (finish_generation_job.status = 'completed' or g.publishing_at is null);
    get diagnostics done = row_count;
    return done;
end
$$;

-- Jobs left so before: running again with a lapsed lease, for the next claim to settle.
update public.generation_jobs g
   set status = 'running', lease_expires_at = now(), finished_at = null
 where g.status = 'failed' and g.publishing_at is not null;
