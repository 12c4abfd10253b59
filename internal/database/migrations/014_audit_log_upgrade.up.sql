ALTER TABLE audit_log ADD COLUMN username TEXT DEFAULT '';
ALTER TABLE audit_log ADD COLUMN entity_name TEXT DEFAULT '';

CREATE INDEX IF NOT EXISTS idx_audit_username ON audit_log(username);
CREATE INDEX IF NOT EXISTS idx_audit_resource_id ON audit_log(resource_id);
