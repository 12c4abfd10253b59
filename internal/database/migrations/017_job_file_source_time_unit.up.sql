-- How finely the source's listing gave src_mod_time, in nanoseconds (60000000000 for a listing
-- in minutes; 0 when unknown, as for rows from before): a resume compares the source's time at
-- the coarser of this and its own look's unit.
ALTER TABLE job_files ADD COLUMN src_mod_time_unit INTEGER NOT NULL DEFAULT 0;
