-- A close instruction that reached a trade while its entry was already with the terminal: the
-- trade remembers it, and the fill report that opens the trade queues the close at once.
-- close_on_fill_signal_id is the management signal that asked; close_on_fill_fraction is the share
-- to close, NULL for all of it.
ALTER TABLE signal_trades ADD COLUMN close_on_fill_signal_id TEXT;
ALTER TABLE signal_trades ADD COLUMN close_on_fill_fraction REAL;
