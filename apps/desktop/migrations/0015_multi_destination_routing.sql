-- A signal fans out to several destinations: the destinations themselves, their symbol overrides,
-- the outcome per destination, and a trade ledger keyed per destination.

CREATE TABLE routing_destinations (
    destination_id TEXT PRIMARY KEY NOT NULL,
    destination_type TEXT NOT NULL,
    terminal_id TEXT REFERENCES terminal_instances (id),
    broker_account_id TEXT,
    label TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    volume_multiplier REAL NOT NULL DEFAULT 1.0 CHECK (volume_multiplier > 0),
    fixed_volume REAL CHECK (fixed_volume IS NULL OR fixed_volume > 0),
    enabled_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK ((terminal_id IS NULL) <> (broker_account_id IS NULL))
);

CREATE UNIQUE INDEX idx_routing_destinations_terminal ON routing_destinations (terminal_id)
    WHERE terminal_id IS NOT NULL;
CREATE UNIQUE INDEX idx_routing_destinations_broker_account ON routing_destinations (broker_account_id)
    WHERE broker_account_id IS NOT NULL;

-- The terminal chosen in the single-terminal settings becomes the first destination.
INSERT OR IGNORE INTO routing_destinations (
    destination_id, destination_type, terminal_id, broker_account_id, label, enabled,
    volume_multiplier, fixed_volume, enabled_at, created_at, updated_at)
SELECT t.id, t.destination_type, t.id, NULL, t.display_name, s.enabled,
       1.0, NULL, s.enabled_at, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP
FROM local_routing_settings s
JOIN terminal_instances t ON t.id = s.terminal_id
WHERE s.id = 1;

CREATE TABLE destination_symbol_mappings (
    destination_id TEXT NOT NULL REFERENCES routing_destinations (destination_id) ON DELETE CASCADE,
    provider_symbol TEXT NOT NULL,
    broker_symbol TEXT NOT NULL,
    volume_min REAL NOT NULL,
    volume_max REAL NOT NULL,
    volume_step REAL NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (destination_id, provider_symbol)
);

CREATE TABLE signal_destination_routing (
    signal_id TEXT NOT NULL REFERENCES normalized_signals (signal_id) ON DELETE CASCADE,
    destination_id TEXT NOT NULL,
    status TEXT NOT NULL,
    reason TEXT,
    command_id TEXT,
    created_at TEXT NOT NULL,
    PRIMARY KEY (signal_id, destination_id)
);

CREATE INDEX idx_signal_destination_routing_signal ON signal_destination_routing (signal_id, status);

-- The ledger, keyed per (signal, destination). Each trade goes to the destination of the terminal
-- its opening command was addressed to, else to the only destination there can be at this point.
CREATE TABLE signal_trades_by_destination (
    signal_id TEXT NOT NULL REFERENCES normalized_signals (signal_id) ON DELETE CASCADE,
    destination_id TEXT NOT NULL,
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
    updated_at TEXT NOT NULL,
    PRIMARY KEY (signal_id, destination_id)
);

INSERT INTO signal_trades_by_destination
SELECT st.signal_id,
       COALESCE(
           (SELECT d.destination_id FROM commands c
            JOIN routing_destinations d ON d.terminal_id = c.terminal_id
            WHERE c.command_id = st.command_id),
           (SELECT d.destination_id FROM routing_destinations d
            ORDER BY d.created_at, d.destination_id LIMIT 1),
           'UNASSIGNED'),
       st.account_id, st.channel_id, st.source_message_id, st.telegram_message_id, st.command_id,
       st.provider_symbol, st.broker_symbol, st.side, st.volume, st.position_ticket, st.order_ticket,
       st.state, st.opened_at, st.updated_at
FROM signal_trades st;

DROP TABLE signal_trades;
ALTER TABLE signal_trades_by_destination RENAME TO signal_trades;

CREATE INDEX idx_signal_trades_channel ON signal_trades (account_id, channel_id, state, opened_at DESC);
CREATE INDEX idx_signal_trades_message ON signal_trades (account_id, channel_id, telegram_message_id);
CREATE INDEX idx_signal_trades_command ON signal_trades (command_id);
CREATE INDEX idx_signal_trades_position_ticket ON signal_trades (destination_id, position_ticket)
    WHERE position_ticket IS NOT NULL;

ALTER TABLE signal_trade_commands ADD COLUMN destination_id TEXT;

UPDATE signal_trade_commands
SET destination_id = (
    SELECT d.destination_id FROM commands c
    JOIN routing_destinations d ON d.terminal_id = c.terminal_id
    WHERE c.command_id = signal_trade_commands.command_id)
WHERE destination_id IS NULL;

-- Succession rows follow their trade's destination.
CREATE TABLE ticket_lineage_by_destination (
    trade_signal_id TEXT NOT NULL,
    destination_id TEXT NOT NULL,
    ticket INTEGER NOT NULL,
    superseded_by INTEGER NOT NULL,
    command_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (trade_signal_id, destination_id, ticket)
);

INSERT INTO ticket_lineage_by_destination
SELECT l.trade_signal_id,
       COALESCE(
           (SELECT st.destination_id FROM signal_trades st
            WHERE st.signal_id = l.trade_signal_id
            ORDER BY st.destination_id LIMIT 1),
           'UNASSIGNED'),
       l.ticket, l.superseded_by, l.command_id, l.created_at
FROM ticket_lineage l;

DROP TABLE ticket_lineage;
ALTER TABLE ticket_lineage_by_destination RENAME TO ticket_lineage;

CREATE INDEX idx_ticket_lineage_ticket ON ticket_lineage (destination_id, ticket);
