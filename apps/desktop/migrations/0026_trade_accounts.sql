-- The trading account that holds a trade's position: the login and broker its terminal was
-- registered with when the entry's result came. A terminal logged in to another account reports
-- that account's positions under the same destination, with tickets that run apart from the first
-- account's; two terminals logged in to one account hold the same positions. NULL when not known:
-- such a trade goes by its destination alone.
ALTER TABLE signal_trades ADD COLUMN account_login TEXT;
ALTER TABLE signal_trades ADD COLUMN account_broker TEXT;

-- Trades the terminal may still hold are taken to be on the account it is logged in to now; the
-- closed ones are never matched again and keep NULL.
UPDATE signal_trades SET (account_login, account_broker) = (
    SELECT i.account_login, i.broker FROM routing_destinations d JOIN terminal_instances i ON i.id = d.terminal_id
    WHERE d.destination_id = signal_trades.destination_id)
WHERE state IN ('REQUESTED', 'OPEN', 'PENDING');

-- Open positions by ticket: the trades sharing a position are looked for on every terminal of
-- the account.
CREATE INDEX idx_signal_trades_open_position ON signal_trades (position_ticket) WHERE state = 'OPEN';
