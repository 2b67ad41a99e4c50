-- Instructions that reached an entry on its way and sent nothing of their own because another close
-- waits for that entry's fill (or gave their own wait up to a later close). Should that close come
-- to nothing while the trade may hold a position, they are told that nothing closed it. Rows go
-- once the waiting close is decided.
CREATE TABLE close_on_fill_yields (
    trade_signal_id TEXT NOT NULL REFERENCES normalized_signals (signal_id) ON DELETE CASCADE,
    destination_id TEXT NOT NULL,
    manage_signal_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (trade_signal_id, destination_id, manage_signal_id)
);
