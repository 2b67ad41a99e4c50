-- The keys of the messages the user removed (one inbox item, or all by clearing local history),
-- with when: nothing of their content. A catch-up may fetch such a message again from its channel's
-- history; its key keeps it from being stored and routed anew, as a stored message's would. Kept as
-- long as a stored message is, after which no catch-up reaches back to it in time to trade.
CREATE TABLE removed_source_messages (
    account_id TEXT NOT NULL,
    source_type TEXT NOT NULL,
    channel_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    removed_at TEXT NOT NULL,
    PRIMARY KEY (account_id, channel_id, message_id)
);
CREATE INDEX idx_removed_source_messages_age ON removed_source_messages (removed_at);
