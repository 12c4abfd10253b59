-- The local source file a row's copy opened (its device and inode; 0 when unknown, as for other
-- protocols and rows from before) and that file's change time then (nanoseconds since 1970 UTC;
-- 0 when unknown): with size_bytes and src_mod_time, the identity a resume checks the source
-- against, so a rewrite that puts the modification time back is still seen.
ALTER TABLE job_files ADD COLUMN src_dev INTEGER NOT NULL DEFAULT 0;
ALTER TABLE job_files ADD COLUMN src_ino INTEGER NOT NULL DEFAULT 0;
ALTER TABLE job_files ADD COLUMN src_change_time INTEGER NOT NULL DEFAULT 0;
