CREATE TABLE IF NOT EXISTS notification_rules (
    id TEXT PRIMARY KEY,
    pair_id TEXT DEFAULT '',
    on_success INTEGER NOT NULL DEFAULT 0,
    on_failure INTEGER NOT NULL DEFAULT 1,
    on_warning INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT (datetime('now')),
    updated_at DATETIME NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO notification_rules (id, pair_id, on_success, on_failure, on_warning)
VALUES ('global', '', 0, 1, 0);
