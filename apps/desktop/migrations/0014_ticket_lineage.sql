-- Tickets replaced by the broker during a partial close. No foreign key to the ledger, so that
-- the ledger can be rebuilt without touching these rows.

CREATE TABLE ticket_lineage (
    trade_signal_id TEXT NOT NULL,
    ticket INTEGER NOT NULL,
    superseded_by INTEGER NOT NULL,
    command_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (trade_signal_id, ticket)
);

CREATE INDEX idx_ticket_lineage_ticket ON ticket_lineage (ticket);
