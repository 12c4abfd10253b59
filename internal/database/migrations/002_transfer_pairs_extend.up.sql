ALTER TABLE transfer_pairs ADD COLUMN src_pass TEXT NOT NULL DEFAULT '';
ALTER TABLE transfer_pairs ADD COLUMN src_domain TEXT NOT NULL DEFAULT '';
ALTER TABLE transfer_pairs ADD COLUMN dst_pass TEXT NOT NULL DEFAULT '';
ALTER TABLE transfer_pairs ADD COLUMN dst_domain TEXT NOT NULL DEFAULT '';
