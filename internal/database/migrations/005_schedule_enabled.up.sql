ALTER TABLE transfer_pairs ADD COLUMN schedule_enabled INTEGER NOT NULL DEFAULT 1;
