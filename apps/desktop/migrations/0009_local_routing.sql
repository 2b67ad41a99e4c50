-- Local routing: the settings row, the symbol mappings and the routing state of each signal.

CREATE TABLE local_routing_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    terminal_id TEXT,
    sizing_mode TEXT NOT NULL DEFAULT 'FIXED_VOLUME' CHECK (sizing_mode = 'FIXED_VOLUME'),
    fixed_volume REAL NOT NULL DEFAULT 0.01,
    max_signal_age_seconds INTEGER NOT NULL DEFAULT 30,
    enabled_at TEXT,
    updated_at TEXT NOT NULL
);

INSERT OR IGNORE INTO local_routing_settings (id, updated_at) VALUES (1, CURRENT_TIMESTAMP);

CREATE TABLE local_symbol_mappings (
    provider_symbol TEXT PRIMARY KEY NOT NULL,
    broker_symbol TEXT NOT NULL,
    volume_min REAL NOT NULL,
    volume_max REAL NOT NULL,
    volume_step REAL NOT NULL,
    updated_at TEXT NOT NULL
);

ALTER TABLE normalized_signals ADD COLUMN routing_status TEXT NOT NULL DEFAULT 'REVIEW_ONLY';
ALTER TABLE normalized_signals ADD COLUMN routing_reason TEXT;
ALTER TABLE normalized_signals ADD COLUMN routed_command_id TEXT;
ALTER TABLE normalized_signals ADD COLUMN routed_at TEXT;

CREATE UNIQUE INDEX idx_normalized_signal_command ON normalized_signals (routed_command_id)
    WHERE routed_command_id IS NOT NULL;
