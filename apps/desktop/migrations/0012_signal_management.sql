-- Management instructions: replies and edits, signal intents, the trade ledger and its command links,
-- per-channel consent and the partial-close settings.

ALTER TABLE telegram_signal_messages ADD COLUMN reply_to_message_id TEXT;
ALTER TABLE telegram_signal_messages ADD COLUMN edited_at TEXT;

CREATE INDEX idx_signal_messages_reply ON telegram_signal_messages (account_id, channel_id, reply_to_message_id);

ALTER TABLE normalized_signals ADD COLUMN intent TEXT NOT NULL DEFAULT 'ENTRY';
ALTER TABLE normalized_signals ADD COLUMN order_type TEXT NOT NULL DEFAULT 'MARKET';
ALTER TABLE normalized_signals ADD COLUMN manage_json TEXT;

CREATE TABLE signal_trades (
    signal_id TEXT PRIMARY KEY NOT NULL REFERENCES normalized_signals (signal_id) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    channel_id TEXT NOT NULL,
    source_message_id TEXT NOT NULL,
    telegram_message_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    provider_symbol TEXT NOT NULL,
    broker_symbol TEXT NOT NULL,
    side TEXT NOT NULL,
    volume REAL NOT NULL,
    position_ticket INTEGER,
    order_ticket INTEGER,
    state TEXT NOT NULL,
    opened_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_signal_trades_channel ON signal_trades (account_id, channel_id, state, opened_at DESC);
CREATE INDEX idx_signal_trades_message ON signal_trades (account_id, channel_id, telegram_message_id);
CREATE INDEX idx_signal_trades_command ON signal_trades (command_id);

CREATE TABLE signal_trade_commands (
    command_id TEXT PRIMARY KEY NOT NULL,
    trade_signal_id TEXT NOT NULL,
    manage_signal_id TEXT,
    intent TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_signal_trade_commands_trade ON signal_trade_commands (trade_signal_id);

ALTER TABLE telegram_monitored_channels ADD COLUMN manage_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE telegram_monitored_channels ADD COLUMN manage_fallback_recent INTEGER NOT NULL DEFAULT 0;

ALTER TABLE local_routing_settings ADD COLUMN require_stop_loss INTEGER NOT NULL DEFAULT 1;
ALTER TABLE local_routing_settings ADD COLUMN partial_close_fraction REAL NOT NULL DEFAULT 0.5;
