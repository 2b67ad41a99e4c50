-- The trading account that holds a trade's position: the login and broker its terminal was
-- registered with when the entry's result came. A terminal logged in to another account reports
-- that account's positions under the same destination, with tickets that run apart from the first
-- account's; two terminals logged in to one account hold the same positions. NULL when not known:
-- such a trade goes by its destination alone.
ALTER TABLE signal_trades ADD COLUMN account_login TEXT;
ALTER TABLE signal_trades ADD COLUMN account_broker TEXT;

-- Trades from before keep NULL: the account their terminal is logged in to at the upgrade need not
-- be the one that holds them (a trader switched to a demo account), and a wrong account would
-- refuse their instructions and ignore their close reports once he is back on his own.

-- Open positions by ticket: the trades sharing a position are looked for on every terminal of
-- the account.
CREATE INDEX idx_signal_trades_open_position ON signal_trades (position_ticket) WHERE state = 'OPEN';
