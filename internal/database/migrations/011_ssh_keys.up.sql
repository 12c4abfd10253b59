ALTER TABLE connections ADD COLUMN auth_method TEXT NOT NULL DEFAULT 'password';
ALTER TABLE connections ADD COLUMN ssh_key TEXT NOT NULL DEFAULT '';
ALTER TABLE connections ADD COLUMN ssh_passphrase TEXT NOT NULL DEFAULT '';
