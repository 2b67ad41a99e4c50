-- Messages received from the cloud service, kept by message id so each is taken once.

CREATE TABLE cloud_inbox (
    message_id TEXT PRIMARY KEY NOT NULL,
    protocol_version INTEGER NOT NULL,
    message_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    sent_at TEXT NOT NULL,
    received_at TEXT NOT NULL
);

CREATE INDEX idx_cloud_inbox_received ON cloud_inbox (received_at);
