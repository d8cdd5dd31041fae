-- The gateway's rate bounds (wrong passwords per address and account, mails per recipient,
-- sign-ins per address, refreshes per session, searches, shares, anonymous writes) are counted
-- here, so that every gateway sharing this database sees the same counts: two gateways behind a
-- balancer hold a bound together, not each on its own.
--
-- A count is a window: when it started, when it ends, and the attempts counted in it. Times are
-- milliseconds on the gateways' timeline, not this server's clock: each gateway reads this
-- server's clock once when it starts counting and from then on moves it with its own monotonic
-- clock, so a step of either machine's clock neither stretches nor cuts a window short. The table
-- is unlogged: the counts are worth nothing after a crash (a crash empties them) and cost no WAL.

create unlogged table private.rate_windows (
    key      text primary key,
    started  bigint not null,
    ends     bigint not null,
    hits     integer not null,
    -- Whether the latest attempt was refused (what take_rate_slot answers from).
    refused  boolean not null default false
);

-- Ended windows are found through their end, a few at a time, never by reading the table.
create index rate_windows_ends on private.rate_windows (ends);

revoke all on table private.rate_windows from public;

-- Counts one attempt of `key` at `now_ms`, at most `bound` per `window_ms`, and answers 0 when it
-- was counted, otherwise the milliseconds until the window ends (the refused attempt is not
-- counted). One statement: the count and the decision cannot be split by another gateway's
-- attempt. A stored start later than `now_ms` (another gateway's timeline ahead of this one's, or
-- one from before a restart) is moved back to `now_ms`, so the answer never exceeds the window.
-- Each call also removes a few windows that have ended (skipping those another call holds).
create function private.take_rate_slot(key text, bound integer, window_ms bigint, now_ms bigint)
returns bigint
language sql volatile security definer
set search_path = pg_catalog
as $$
    with ended as (
        delete from private.rate_windows w
         where w.key in (select o.key from private.rate_windows o
                          where o.ends <= take_rate_slot.now_ms and o.key <> take_rate_slot.key
                          order by o.ends
                          limit 4
                          for update skip locked)
    )
    insert into private.rate_windows as w (key, started, ends, hits, refused)
    values (take_rate_slot.key, take_rate_slot.now_ms, take_rate_slot.now_ms + take_rate_slot.window_ms, 1, false)
    on conflict on constraint rate_windows_pkey do update set
        started = case when w.hits <= 0 or take_rate_slot.now_ms - w.started >= take_rate_slot.window_ms
                       then take_rate_slot.now_ms else least(w.started, take_rate_slot.now_ms) end,
        ends = case when w.hits <= 0 or take_rate_slot.now_ms - w.started >= take_rate_slot.window_ms
                    then take_rate_slot.now_ms else least(w.started, take_rate_slot.now_ms) end + take_rate_slot.window_ms,
        hits = case when w.hits <= 0 or take_rate_slot.now_ms - w.started >= take_rate_slot.window_ms then 1
                    when w.hits < take_rate_slot.bound then w.hits + 1
                    else w.hits end,
        refused = not (w.hits <= 0 or take_rate_slot.now_ms - w.started >= take_rate_slot.window_ms)
                  and w.hits >= take_rate_slot.bound
    returning case when w.refused then greatest(1, w.ends - take_rate_slot.now_ms) else 0 end
$$;

revoke all on function private.take_rate_slot(text, integer, bigint, bigint) from public;
grant execute on function private.take_rate_slot(text, integer, bigint, bigint) to authenticator;

-- Takes back one attempt counted for `key` in its current window (one counted before its outcome
-- was known, which turned out not to count: a right password).
create function private.give_back_rate_slot(key text)
returns void
language sql volatile security definer
set search_path = pg_catalog
as $$
    update private.rate_windows w set hits = w.hits - 1 where w.key = give_back_rate_slot.key and w.hits > 0
$$;

revoke all on function private.give_back_rate_slot(text) from public;
grant execute on function private.give_back_rate_slot(text) to authenticator;
