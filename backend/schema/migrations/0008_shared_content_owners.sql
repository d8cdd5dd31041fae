-- What every user sees is the owners' to approve, replace and remove. A learner's client may
-- still do what its screens do: store a generated cover for a category that has none (image
-- and row), and record the domain labels of its generations (new rows, and the count, samples
-- and embedding of a row it reuses). The review queue of cover candidates is the admin
-- console's, so owners only.

-- Storage: a cover image may be created by any signed-in user, and replaced only while no
-- cover row shows it (an upload whose row write failed is retried); candidates are owners'.
create or replace function private.storage_path_writable(object_name text, removing boolean) returns boolean
language sql stable
set search_path = pg_catalog
as $$
    select private.is_owner()
        or case split_part(object_name, '/', 1)
               when 'decks' then split_part(object_name, '/', 3) <> ''
                                 and private.can_edit_deck(split_part(object_name, '/', 2))
               when 'category_covers' then not removing
               else false
           end
$$;

create or replace function private.storage_path_replaceable(object_name text) returns boolean
language sql stable
set search_path = pg_catalog
as $$
    select private.is_owner()
        or case split_part(object_name, '/', 1)
               when 'decks' then split_part(object_name, '/', 3) <> ''
                                 and private.can_edit_deck(split_part(object_name, '/', 2))
               when 'category_covers' then not exists (
                   select 1 from public.category_covers c where c.image_path = object_name)
               else false
           end
$$;
revoke all on function private.storage_path_replaceable(text) from public;
grant execute on function private.storage_path_replaceable(text) to anon, authenticated, service_role;

drop policy objects_update on storage.objects;
create policy objects_update on storage.objects for update to authenticated
    using (private.storage_path_replaceable(name))
    with check (private.storage_path_replaceable(name));

-- Buckets hold what the client stores in them, of a sensible size: PNG pictures (JPEG and
-- WebP too), MP3 speech (WAV and Ogg too). Anything else, such as a page, is refused.
update storage.buckets
   set file_size_limit = 10485760,
       allowed_mime_types = array['image/png', 'image/jpeg', 'image/webp']
 where id = 'varnoquill-images';
update storage.buckets
   set file_size_limit = 26214400,
       allowed_mime_types = array['audio/mpeg', 'audio/mp3', 'audio/wav', 'audio/x-wav', 'audio/wave', 'audio/ogg']
 where id = 'varnoquill-audio';

-- Covers: a new category's cover may be added by anyone signed in, pointing at a cover image;
-- replacing one is owners' work (an upsert onto an existing row is refused).
drop policy category_covers_insert on public.category_covers;
drop policy category_covers_update on public.category_covers;
create policy category_covers_insert on public.category_covers for insert to authenticated
    with check (private.is_owner() or image_path is null
                or (image_path like 'category_covers/%' and image_path !~ '(^|/)\.\.?(/|$)'));
create policy category_covers_update on public.category_covers for update to authenticated
    using (private.is_owner()) with check (private.is_owner());

drop policy category_cover_candidates_insert on public.category_cover_candidates;
drop policy category_cover_candidates_update on public.category_cover_candidates;
create policy category_cover_candidates_insert on public.category_cover_candidates for insert to authenticated
    with check (private.is_owner());
create policy category_cover_candidates_update on public.category_cover_candidates for update to authenticated
    using (private.is_owner()) with check (private.is_owner());

-- Domain labels: reusing a row updates its count, samples and embedding; the label itself
-- (language, skill, domain) and the count's history belong to owners.
create or replace function private.keep_category_domain_label() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
    if current_user = 'authenticated' and not private.is_owner() then
        if new.language is distinct from old.language or new.skill is distinct from old.skill
           or new.domain is distinct from old.domain or new.id is distinct from old.id then
            raise exception 'Only owners can change a category domain label.' using errcode = '42501';
        end if;
        if new.usage_count < old.usage_count then
            raise exception 'A category domain''s usage count only grows.' using errcode = '42501';
        end if;
    end if;
    return new;
end
$$;
create trigger category_domains_keep_label before update on public.category_domains
    for each row execute function private.keep_category_domain_label();
