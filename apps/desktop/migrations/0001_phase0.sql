-- Device identity, terminals, the command queue with its history, the cloud outbox, settings and logs.

CREATE TABLE devices (
    id TEXT PRIMARY KEY NOT NULL,
    public_key TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE terminal_instances (
    id TEXT PRIMARY KEY NOT NULL,
    destination_type TEXT NOT NULL,
    display_name TEXT NOT NULL,
    last_seen_at TEXT
);

CREATE TABLE commands (
    command_id TEXT PRIMARY KEY NOT NULL,
    protocol_version INTEGER NOT NULL,
    account_id TEXT NOT NULL,
    terminal_id TEXT NOT NULL,
    action TEXT NOT NULL,
    status TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    received_at TEXT NOT NULL,
    completed_at TEXT
);

CREATE INDEX idx_commands_status_received ON commands (status, received_at);

CREATE TABLE command_events (
    id TEXT PRIMARY KEY NOT NULL,
    command_id TEXT NOT NULL REFERENCES commands (command_id),
    status TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    metadata_json TEXT
);

CREATE TABLE outbound_events (
    id TEXT PRIMARY KEY NOT NULL,
    account_id TEXT,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT NOT NULL,
    sent_at TEXT
);

CREATE INDEX idx_outbox_ready ON outbound_events (sent_at, next_attempt_at, created_at);

CREATE TABLE agent_settings (
    key TEXT PRIMARY KEY NOT NULL,
    value_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE application_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    level TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at TEXT NOT NULL
);
