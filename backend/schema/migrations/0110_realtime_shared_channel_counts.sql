-- Realtime channels per user and per client address, counted where every gateway sharing this
-- database sees them, so that several gateways behind one balancer hold one cap between them.
--
-- Each gateway keeps its own rows (its id, a subject and how many channels it holds for it) and
-- a heartbeat. The counts of a gateway whose heartbeat has lapsed no longer count, and the next
-- heartbeat of any gateway removes them, so a gateway that dies leaves no channel counted for
-- ever. The tables are unlogged: they describe open sockets, which a restart of the database ends
-- anyway; after a crash they come back empty and every gateway writes its counts again.
--
-- The gateway calls these functions as its login role; no client role may reach them.

create unlogged table if not exists private.realtime_gateways (
    gateway uuid primary key,
    heard   timestamptz not null
);

create unlogged table if not exists private.realtime_channel_counts (
    kind     text not null check (kind in ('user', 'address')),
    subject  text not null,
    gateway  uuid not null references private.realtime_gateways (gateway) on delete cascade,
    channels integer not null check (channels > 0),
    primary key (kind, subject, gateway)
);
create index if not exists realtime_channel_counts_gateway on private.realtime_channel_counts (gateway);

revoke all on private.realtime_gateways, private.realtime_channel_counts from public;

-- A gateway's heartbeat: true when its counts are still live (they are kept for another lapse),
-- false when they lapsed or were never written (the gateway writes them again). Removes the
-- gateways whose heartbeat lapsed, with their counts.
create or replace function private.realtime_gateway_heartbeat(gateway uuid, lapse_seconds integer)
returns boolean
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    lapse constant interval := make_interval(secs => greatest(lapse_seconds, 1));
begin
    delete from private.realtime_gateways g
     where g.heard < now() - lapse and g.gateway <> realtime_gateway_heartbeat.gateway;
    update private.realtime_gateways g set heard = now()
     where g.gateway = realtime_gateway_heartbeat.gateway and g.heard >= now() - lapse;
    return found;
end
$$;

-- Replaces a gateway's counts with `counts` ([{"k": kind, "s": subject, "n": channels}]) and
-- starts its heartbeat anew: the channels it holds, written again after its counts lapsed.
create or replace function private.realtime_restore_channels(gateway uuid, counts jsonb)
returns void
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
begin
    insert into private.realtime_gateways as g (gateway, heard) values (realtime_restore_channels.gateway, now())
        on conflict on constraint realtime_gateways_pkey do update set heard = now();
    delete from private.realtime_channel_counts c where c.gateway = realtime_restore_channels.gateway;
    insert into private.realtime_channel_counts (kind, subject, gateway, channels)
        select e ->> 'k', e ->> 's', realtime_restore_channels.gateway, sum((e ->> 'n')::integer)
          from jsonb_array_elements(coalesce(counts, '[]')) e
         group by 1, 2
        having sum((e ->> 'n')::integer) > 0;
end
$$;

-- Applies a gateway's changes of its counts in order ([{"k": kind, "s": subject, "d": delta,
-- "c": cap}]): a positive delta is taken only when every live gateway's channels for the subject
-- and it stay within the cap; a negative one always is. Answers, per change, whether it was taken;
-- null, changing nothing, when the gateway's own counts have lapsed (it restores them first).
-- Counting and deciding happen under a lock of the subject, taken in a fixed order, so two
-- gateways taking the last place at once never both get it.
create or replace function private.realtime_count_channels(gateway uuid, lapse_seconds integer, changes jsonb)
returns boolean[]
language plpgsql volatile security definer
set search_path = pg_catalog
as $$
declare
    lapse constant interval := make_interval(secs => greatest(lapse_seconds, 1));
    change record;
    held bigint;
    answers boolean[] := '{}';
begin
    -- The row stays locked to the end, so no other gateway removes these counts meanwhile.
    update private.realtime_gateways g set heard = now()
     where g.gateway = realtime_count_channels.gateway and g.heard >= now() - lapse;
    if not found then
        return null;
    end if;
    perform pg_advisory_xact_lock(k.h)
       from (select distinct hashtextextended('realtime_channels:' || (e ->> 'k') || ':' || (e ->> 's'), 0) as h
               from jsonb_array_elements(changes) e
              where (e ->> 'd')::integer > 0
              order by 1) k;
    for change in
        select e ->> 'k' as kind, e ->> 's' as subject, (e ->> 'd')::integer as delta, (e ->> 'c')::integer as cap
          from jsonb_array_elements(changes) with ordinality as x(e, n)
         order by x.n
    loop
        if change.delta > 0 then
            select coalesce(sum(c.channels), 0) into held
              from private.realtime_channel_counts c
              join private.realtime_gateways g on g.gateway = c.gateway
             where c.kind = change.kind and c.subject = change.subject and g.heard >= now() - lapse;
            if held + change.delta > change.cap then
                answers := answers || false;
                continue;
            end if;
            insert into private.realtime_channel_counts as c (kind, subject, gateway, channels)
                values (change.kind, change.subject, realtime_count_channels.gateway, change.delta)
                on conflict on constraint realtime_channel_counts_pkey do update set channels = c.channels + excluded.channels;
        elsif change.delta < 0 then
            update private.realtime_channel_counts c set channels = greatest(c.channels + change.delta, 0)
             where c.kind = change.kind and c.subject = change.subject and c.gateway = realtime_count_channels.gateway
               and c.channels + change.delta > 0;
            if not found then
                delete from private.realtime_channel_counts c
                 where c.kind = change.kind and c.subject = change.subject and c.gateway = realtime_count_channels.gateway;
            end if;
        end if;
        answers := answers || true;
    end loop;
    return answers;
end
$$;

-- A gateway that stops gives back its counts at once.
create or replace function private.realtime_gateway_leave(gateway uuid)
returns void
language sql volatile security definer
set search_path = pg_catalog
as $$
    delete from private.realtime_gateways g where g.gateway = realtime_gateway_leave.gateway;
$$;

revoke all on function private.realtime_gateway_heartbeat(uuid, integer), private.realtime_restore_channels(uuid, jsonb),
    private.realtime_count_channels(uuid, integer, jsonb), private.realtime_gateway_leave(uuid) from public;
grant execute on function private.realtime_gateway_heartbeat(uuid, integer), private.realtime_restore_channels(uuid, jsonb),
    private.realtime_count_channels(uuid, integer, jsonb), private.realtime_gateway_leave(uuid) to authenticator;
