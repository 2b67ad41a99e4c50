-- Received messages and the signals parsed from them.

CREATE TABLE telegram_signal_messages (
    id TEXT PRIMARY KEY NOT NULL,
    account_id TEXT NOT NULL,
    channel_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    raw_text TEXT NOT NULL,
    status TEXT NOT NULL,
    rejection_reason TEXT,
    source_created_at TEXT NOT NULL,
    received_at TEXT NOT NULL,
    processed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    duplicate_count INTEGER NOT NULL DEFAULT 0,
    last_duplicate_at TEXT,
    UNIQUE (account_id, channel_id, message_id)
);

CREATE INDEX idx_signal_messages_inbox ON telegram_signal_messages (received_at DESC);
CREATE INDEX idx_signal_messages_expiry ON telegram_signal_messages (expires_at);

CREATE TABLE normalized_signals (
    signal_id TEXT PRIMARY KEY NOT NULL,
    source_message_id TEXT NOT NULL UNIQUE REFERENCES telegram_signal_messages (id) ON DELETE CASCADE,
    parser_version INTEGER NOT NULL,
    symbol TEXT NOT NULL,
    side TEXT NOT NULL,
    entry_price REAL,
    stop_loss REAL,
    take_profit REAL,
    created_at TEXT NOT NULL
);
