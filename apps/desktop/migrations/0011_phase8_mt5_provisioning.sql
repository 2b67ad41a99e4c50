-- Terminal folders the connector was installed into, and their one-time credentials.

CREATE TABLE mt5_installations (
    installation_id TEXT PRIMARY KEY NOT NULL,
    executable_path TEXT NOT NULL,
    data_path TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    portable INTEGER NOT NULL DEFAULT 0,
    installed_ea_version TEXT,
    installed_ea_hash TEXT,
    package_architecture TEXT,
    wizard_step TEXT NOT NULL DEFAULT 'DISCOVERED',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    revoked_at TEXT
);

CREATE TABLE mt5_provisioning_credentials (
    id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL REFERENCES mt5_installations (installation_id),
    device_id TEXT NOT NULL REFERENCES devices (id),
    credential_hash TEXT NOT NULL UNIQUE,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    consumed_at TEXT,
    revoked_at TEXT
);

CREATE INDEX idx_mt5_provisioning_installation ON mt5_provisioning_credentials (installation_id, expires_at);
