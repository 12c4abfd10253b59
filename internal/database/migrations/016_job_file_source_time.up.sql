-- The source file's modification time as the scan listed it (nanoseconds since 1970 UTC; 0 when
-- unknown): with size_bytes, what a resume checks the source against before it continues.
ALTER TABLE job_files ADD COLUMN src_mod_time INTEGER NOT NULL DEFAULT 0;
