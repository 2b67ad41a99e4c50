-- The connector's registration, sessions, deliveries, results and idempotent answers.

ALTER TABLE terminal_instances ADD COLUMN account_login TEXT;
ALTER TABLE terminal_instances ADD COLUMN broker TEXT;
ALTER TABLE terminal_instances ADD COLUMN installation_id TEXT;
ALTER TABLE terminal_instances ADD COLUMN ea_version TEXT;
ALTER TABLE terminal_instances ADD COLUMN connected_at TEXT;
ALTER TABLE terminal_instances ADD COLUMN disconnected_at TEXT;

CREATE UNIQUE INDEX idx_terminal_installation ON terminal_instances (installation_id);

CREATE TABLE ea_sessions (
    token_hash TEXT PRIMARY KEY NOT NULL,
    terminal_id TEXT NOT NULL REFERENCES terminal_instances (id),
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    revoked_at TEXT
);

CREATE INDEX idx_ea_sessions_terminal ON ea_sessions (terminal_id, expires_at);

CREATE TABLE ea_command_deliveries (
    command_id TEXT PRIMARY KEY NOT NULL REFERENCES commands (command_id),
    terminal_id TEXT NOT NULL REFERENCES terminal_instances (id),
    delivered_at TEXT NOT NULL,
    acknowledged_at TEXT
);

CREATE TABLE execution_results (
    command_id TEXT PRIMARY KEY NOT NULL REFERENCES commands (command_id),
    terminal_id TEXT NOT NULL REFERENCES terminal_instances (id),
    result_json TEXT NOT NULL,
    received_at TEXT NOT NULL
);

CREATE TABLE ea_request_receipts (
    endpoint TEXT NOT NULL,
    request_id TEXT NOT NULL,
    terminal_id TEXT NOT NULL REFERENCES terminal_instances (id),
    response_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (endpoint, request_id)
);
