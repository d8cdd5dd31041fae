-- The two public buckets of deck media and covers, and who may write where in them.

insert into storage.buckets (id, name, public)
values ('varnoquill-images', 'varnoquill-images', true),
       ('varnoquill-audio', 'varnoquill-audio', true)
on conflict (id) do nothing;

-- decks/<deck id>/…: the deck's editors; category_covers/… and category_covers_pending/…:
-- any signed-in user (covers are generated from their screens); everything else
-- (masters/, previews/ …) is written by the worker or an owner.
create or replace function private.storage_path_writable(object_name text, removing boolean) returns boolean
language sql stable
set search_path = pg_catalog
as $$
    select private.is_owner()
        or case split_part(object_name, '/', 1)
               when 'decks' then split_part(object_name, '/', 3) <> ''
                                 and private.can_edit_deck(split_part(object_name, '/', 2))
               when 'category_covers' then not removing
               when 'category_covers_pending' then not removing
               else false
           end
$$;
revoke all on function private.storage_path_writable(text, boolean) from public;
grant execute on function private.storage_path_writable(text, boolean) to anon, authenticated, service_role;

create policy objects_read on storage.objects for select to anon, authenticated
    using (exists (select 1 from storage.buckets b where b.id = bucket_id and b.public)
           or owner = auth.uid()
           or private.is_owner());
create policy objects_insert on storage.objects for insert to authenticated
    with check (private.storage_path_writable(name, false));
create policy objects_update on storage.objects for update to authenticated
    using (private.storage_path_writable(name, false))
    with check (private.storage_path_writable(name, false));
create policy objects_delete on storage.objects for delete to authenticated
    using (private.storage_path_writable(name, true));
