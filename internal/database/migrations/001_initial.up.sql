CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'admin' CHECK (role IN ('admin', 'viewer')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_login TEXT
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    ip_address TEXT,
    user_agent TEXT,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_sessions_user ON sessions(user_id);
CREATE INDEX idx_sessions_expires ON sessions(expires_at);

CREATE TABLE IF NOT EXISTS transfer_pairs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    src_protocol TEXT NOT NULL CHECK (src_protocol IN ('local', 'ftp', 'sftp', 'smb', 'webdav', 's3')),
    src_host TEXT DEFAULT '',
    src_port INTEGER DEFAULT 0,
    src_path TEXT NOT NULL,
    src_user TEXT DEFAULT '',
    src_key_ref TEXT DEFAULT '',
    dst_protocol TEXT NOT NULL CHECK (dst_protocol IN ('local', 'ftp', 'sftp', 'smb', 'webdav', 's3')),
    dst_host TEXT DEFAULT '',
    dst_port INTEGER DEFAULT 0,
    dst_path TEXT NOT NULL,
    dst_user TEXT DEFAULT '',
    dst_key_ref TEXT DEFAULT '',
    conflict_policy TEXT NOT NULL DEFAULT 'skip'
        CHECK (conflict_policy IN ('skip', 'overwrite', 'rename', 'newer', 'larger', 'ask')),
    delete_source INTEGER NOT NULL DEFAULT 0,
    file_pattern TEXT DEFAULT '*',
    "recursive" INTEGER NOT NULL DEFAULT 1,
    max_file_size INTEGER DEFAULT 0,
    schedule TEXT DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    pair_id TEXT NOT NULL REFERENCES transfer_pairs(id) ON DELETE CASCADE,
    state TEXT NOT NULL DEFAULT 'PENDING' CHECK (state IN ('PENDING', 'QUEUED', 'PRE_CHECK',
        'RUNNING', 'PAUSED', 'CANCELLED', 'RETRYING', 'COMPLETED', 'FAILED')),
    priority INTEGER NOT NULL DEFAULT 5,
    attempt INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    total_files INTEGER DEFAULT 0,
    done_files INTEGER DEFAULT 0,
    total_bytes INTEGER DEFAULT 0,
    done_bytes INTEGER DEFAULT 0,
    skipped_files INTEGER DEFAULT 0,
    failed_files INTEGER DEFAULT 0,
    started_at TEXT,
    completed_at TEXT,
    eta_seconds INTEGER DEFAULT 0,
    error_code TEXT DEFAULT '',
    error_message TEXT DEFAULT '',
    last_error_at TEXT,
    worker_id TEXT DEFAULT '',
    locked_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_jobs_state ON jobs(state);
CREATE INDEX idx_jobs_pair ON jobs(pair_id);
CREATE INDEX idx_jobs_created ON jobs(created_at);

CREATE TABLE IF NOT EXISTS job_files (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    src_path TEXT NOT NULL,
    dst_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'PENDING'
        CHECK (state IN ('PENDING', 'TRANSFERRING', 'VERIFYING', 'DONE', 'FAILED', 'SKIPPED')),
    chunk_hash TEXT DEFAULT '',
    final_hash TEXT DEFAULT '',
    error_message TEXT DEFAULT '',
    started_at TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_job_files_job ON job_files(job_id);
CREATE INDEX idx_job_files_state ON job_files(state);

CREATE TABLE IF NOT EXISTS reports (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    format TEXT NOT NULL DEFAULT 'html' CHECK (format IN ('html', 'pdf', 'json')),
    data BLOB,
    file_path TEXT DEFAULT '',
    emailed INTEGER NOT NULL DEFAULT 0,
    emailed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_reports_job ON reports(job_id);

CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT DEFAULT '',
    action TEXT NOT NULL,
    resource TEXT DEFAULT '',
    resource_id TEXT DEFAULT '',
    detail TEXT DEFAULT '',
    ip_address TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_audit_created ON audit_log(created_at);
CREATE INDEX idx_audit_action ON audit_log(action);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
