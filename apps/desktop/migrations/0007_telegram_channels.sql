-- The channels the user chose to follow.

CREATE TABLE telegram_monitored_channels (
    account_id TEXT NOT NULL REFERENCES telegram_accounts (id) ON DELETE CASCADE,
    channel_id TEXT NOT NULL,
    title TEXT NOT NULL,
    username TEXT,
    channel_type TEXT NOT NULL,
    selected_at TEXT NOT NULL,
    PRIMARY KEY (account_id, channel_id)
);
