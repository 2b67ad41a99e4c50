-- The positions a terminal reported, by the order whose deal opened or joined them: a report that
-- comes before the result of its pending order opens the order's trade once that result arrives.
-- order_ticket is the position's own ticket where the terminal did not name the order.

CREATE TABLE position_reports (
    destination_id TEXT NOT NULL,
    order_ticket INTEGER NOT NULL,
    position_ticket INTEGER NOT NULL,
    received_at TEXT NOT NULL,
    PRIMARY KEY (destination_id, order_ticket)
);
