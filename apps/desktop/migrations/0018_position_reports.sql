-- The positions a terminal reported, by the order whose deal opened or joined them: a report that
-- comes before the result of its pending order opens the order's trade once that result arrives.
-- order_ticket is the position's own ticket where the terminal did not name the order. closed_at is
-- set once the terminal reports the position closed: an order's result that comes after both opens
-- nothing.

CREATE TABLE position_reports (
    destination_id TEXT NOT NULL,
    order_ticket INTEGER NOT NULL,
    position_ticket INTEGER NOT NULL,
    received_at TEXT NOT NULL,
    closed_at TEXT,
    PRIMARY KEY (destination_id, order_ticket)
);

-- A position's close report marks the reports of every order that joined it.
CREATE INDEX idx_position_reports_position ON position_reports (destination_id, position_ticket);
