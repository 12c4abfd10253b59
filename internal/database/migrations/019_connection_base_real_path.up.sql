-- Where a local connection's base led when the connection was saved, its links resolved: a run
-- whose base now leads elsewhere is refused. Empty until the next save or the first run, as for
-- rows from before.
ALTER TABLE connections ADD COLUMN base_real_path TEXT NOT NULL DEFAULT '';
