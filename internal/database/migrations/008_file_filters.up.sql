ALTER TABLE transfer_pairs ADD COLUMN filter_include TEXT NOT NULL DEFAULT '';
ALTER TABLE transfer_pairs ADD COLUMN filter_exclude TEXT NOT NULL DEFAULT '';
ALTER TABLE transfer_pairs ADD COLUMN filter_date_after TEXT NOT NULL DEFAULT '';
ALTER TABLE transfer_pairs ADD COLUMN filter_date_before TEXT NOT NULL DEFAULT '';
