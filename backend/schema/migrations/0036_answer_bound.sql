-- The running size of a data API answer, kept while the statement builds it.
--
-- The gateway's read statements measure every row they are about to give before it is built,
-- with a lower bound of its JSON text (its keys, and the lengths of its values as text, which a
-- text column gives without reading the value). The rows of the answer itself add up in the
-- statement (a running sum); once they pass the bound, answer_too_long stops the statement with
-- 54000. Rows of embedded resources, at any depth, are measured here instead, once each as they
-- are read: their sizes add up across the whole statement, whichever row they are embedded in, so
-- an answer that fans out through its embeds stops at the bound too. `statement` tells one
-- statement's count from an earlier one in the same transaction.
--
-- No "set search_path" clause: it would cost a configuration save and restore on every row; every
-- name is qualified instead. The default cost keeps the plans of short reads as they were.
create or replace function private.answer_reserve(statement text, bound bigint, bytes bigint) returns boolean
language plpgsql volatile
as $$
declare
    held text := pg_catalog.current_setting('tivorn.answer_bytes', true);
    total bigint := bytes;
begin
    if held is not null and pg_catalog.starts_with(held, statement || ':') then
        total := total + pg_catalog.substr(held, pg_catalog.length(statement) + 2)::bigint;
    end if;
    if total > bound then
        raise exception using
            errcode = '54000',
            message = pg_catalog.format('The answer is longer than the %s bytes allowed', bound),
            hint = 'Ask for fewer rows (limit) or fewer embedded resources.';
    end if;
    perform pg_catalog.set_config('tivorn.answer_bytes', statement || ':' || total, true);
    return true;
end
$$;

create or replace function private.answer_too_long(bound bigint) returns boolean
language plpgsql volatile
as $$
begin
    raise exception using
        errcode = '54000',
        message = pg_catalog.format('The answer is longer than the %s bytes allowed', bound),
        hint = 'Ask for fewer rows (limit) or fewer embedded resources.';
end
$$;

revoke all on function private.answer_reserve(text, bigint, bigint), private.answer_too_long(bigint) from public;
grant execute on function private.answer_reserve(text, bigint, bigint), private.answer_too_long(bigint)
    to anon, authenticated, service_role;
