-- Telegram is one message source among several: the source tables lose their Telegram names,
-- every row says which source it came from, and account ids carry their source as a prefix.

-- Account ids change in children before their account; the check waits for the commit.
PRAGMA defer_foreign_keys = ON;

ALTER TABLE telegram_accounts RENAME TO source_accounts;
ALTER TABLE source_accounts RENAME COLUMN tdlib_directory TO session_directory;
ALTER TABLE source_accounts RENAME COLUMN phone_masked TO account_hint;
ALTER TABLE telegram_monitored_channels RENAME TO source_monitored_channels;
ALTER TABLE telegram_signal_messages RENAME TO source_messages;
ALTER TABLE signal_trades RENAME COLUMN telegram_message_id TO source_external_message_id;

ALTER TABLE source_accounts ADD COLUMN source_type TEXT NOT NULL DEFAULT 'TELEGRAM';
ALTER TABLE source_monitored_channels ADD COLUMN source_type TEXT NOT NULL DEFAULT 'TELEGRAM';
ALTER TABLE source_monitored_channels ADD COLUMN parent_title TEXT;
ALTER TABLE source_messages ADD COLUMN source_type TEXT NOT NULL DEFAULT 'TELEGRAM';
ALTER TABLE signal_trades ADD COLUMN source_type TEXT NOT NULL DEFAULT 'TELEGRAM';

UPDATE source_messages SET account_id = 'telegram:' || account_id WHERE instr(account_id, ':') = 0;
UPDATE source_monitored_channels SET account_id = 'telegram:' || account_id WHERE instr(account_id, ':') = 0;
UPDATE signal_trades SET account_id = 'telegram:' || account_id WHERE instr(account_id, ':') = 0;
UPDATE source_accounts SET id = 'telegram:' || id WHERE instr(id, ':') = 0;

CREATE INDEX idx_source_messages_source ON source_messages (source_type, account_id, channel_id, message_id);
CREATE INDEX idx_source_channels_source ON source_monitored_channels (source_type, account_id);
