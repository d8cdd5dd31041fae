-- A stored file that a row stopped naming is kept for a grace period before it is removed (the
-- gateway's freed_file_grace, a day by default): a replica promoted while it had not yet replayed
-- the change, a backup made by hand (a dump, then a copy of the folder) or a point-in-time restore
-- has rows that may still name it. storage.removed_files says since when each file is freed, on the
-- database's clock (removed_at, set by the transaction that freed it); a sweep takes the files
-- freed longer ago than the grace, oldest first, so it reads them through this index. A file that
-- a start finds named by no row is listed here too, from the time it was last written, and goes
-- the same way.

create index if not exists removed_files_by_time on storage.removed_files (removed_at);
