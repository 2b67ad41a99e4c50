-- When the provider calls a pending entry's order off, told as a span from the post ("cancel in 2
-- hours if not triggered"): the post's time plus that span. NULL when the post sets no such limit,
-- for market entries, management signals, and signals stored before this was kept.
ALTER TABLE normalized_signals ADD COLUMN order_expires_at TEXT;
