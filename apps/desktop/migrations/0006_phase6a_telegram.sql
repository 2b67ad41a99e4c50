-- The Telegram account of this installation.

CREATE TABLE telegram_accounts (
    id TEXT PRIMARY KEY,
    tdlib_directory TEXT NOT NULL,
    external_user_id TEXT,
    display_name TEXT,
    phone_masked TEXT,
    authorization_status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_connected_at TEXT
);
