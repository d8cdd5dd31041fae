-- Row policies the planner evaluates once per statement, not once per row.
--
-- A policy that calls a function the planner cannot inline (security definer, or with its own
-- search_path) runs that function for every row it looks at: reading a deck's 10,000 cards called
-- the deck check 10,000 times, each call a query of its own. Every policy is rewritten here to the
-- same rule in a form the planner folds into the statement:
--   * the caller's id and role do not depend on the row: private.uid(), private.is_owner(),
--     auth.uid(), auth.role() and auth.jwt() become sub-selects, evaluated once per statement;
--   * "may read the deck" becomes a lookup of the deck's row, which the decks policy filters (a
--     deck's children are readable exactly when the deck is); "may edit the deck" a lookup of the
--     deck's row owned by the caller. The planner runs either per row through the key or as one
--     hashed pass over the decks, whichever costs less;
--   * the decks shared with the caller are one set, read once.
-- An owner may still read and edit everything, as before. The functions stay: the procedures use
-- them for one deck at a time, where a call costs nothing worth saving.
--
-- The rewrite works on the policies as they stand (each expression as the server prints it), so
-- a policy changed by an earlier migration keeps its change.

-- The ids of the decks shared with the caller.
create or replace function private.shared_deck_ids() returns setof text
language sql stable security definer
set search_path = pg_catalog
as $$
    select s.deck_id from public.deck_shares s where s.user_id = private.uid()
$$;
revoke all on function private.shared_deck_ids() from public;
grant execute on function private.shared_deck_ids() to anon, authenticated, service_role;

-- One policy expression with its per-row calls rewritten; `tab` qualifies the row's own columns
-- inside the sub-selects put in (a bare name there could mean a column of the deck).
create or replace function private.policy_expression_per_statement(expression text, tab text) returns text
language plpgsql immutable
set search_path = pg_catalog
as $$
declare
    owned text := format('(EXISTS (SELECT 1 FROM public.decks d WHERE d.id = %I.\1 '
                         'AND COALESCE(NULLIF(d.owner_id, ''''), d.user_id) = (SELECT private.uid())))', tab);
    result text := expression;
begin
    if result is null then
        return null;
    end if;
    result := regexp_replace(result, 'private\.can_read_deck\((\w+)\)',
                             format('((SELECT private.is_owner()) OR (EXISTS (SELECT 1 FROM public.decks d WHERE d.id = %I.\1)))', tab),
                             'g');
    result := regexp_replace(result, 'private\.can_edit_deck\((\w+)\)', '((SELECT private.is_owner()) OR ' || owned || ')', 'g');
    result := regexp_replace(result, 'private\.owns_deck\((\w+)\)', owned, 'g');
    result := regexp_replace(result, 'private\.deck_shared_with_me\((\w+)\)',
                             format('(%I.\1 IN (SELECT private.shared_deck_ids()))', tab), 'g');
    -- Calls already inside a sub-select (those put in above among them) stay as they are.
    result := regexp_replace(result, '(?<!SELECT )((private\.uid|private\.is_owner|auth\.uid|auth\.role|auth\.jwt)\(\))',
                             '(SELECT \1)', 'g');
    return result;
end
$$;

do $$
declare
    saved_path text := current_setting('search_path');
    p record;
    rewritten text;
begin
    -- Every name printed in full, so the expressions read back the same whatever the path.
    perform set_config('search_path', 'pg_catalog', true);
    for p in select schemaname, tablename, policyname, qual, with_check
               from pg_policies where schemaname in ('public', 'storage')
    loop
        rewritten := private.policy_expression_per_statement(p.qual, p.tablename);
        if rewritten is distinct from p.qual then
            execute format('alter policy %I on %I.%I using (%s)', p.policyname, p.schemaname, p.tablename, rewritten);
        end if;
        rewritten := private.policy_expression_per_statement(p.with_check, p.tablename);
        if rewritten is distinct from p.with_check then
            execute format('alter policy %I on %I.%I with check (%s)', p.policyname, p.schemaname, p.tablename, rewritten);
        end if;
    end loop;
    perform set_config('search_path', saved_path, true);
end
$$;

drop function private.policy_expression_per_statement(text, text);
