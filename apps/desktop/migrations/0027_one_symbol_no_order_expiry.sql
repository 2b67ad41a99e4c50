-- A management signal names one instrument and an entry signal carries no time limit of its own:
-- the columns that kept the further instruments of an instruction and a pending order's expiry go,
-- with what they held.
ALTER TABLE normalized_signals DROP COLUMN further_symbols;
ALTER TABLE normalized_signals DROP COLUMN order_expires_at;
