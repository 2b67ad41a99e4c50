-- Account and margin mode reported by the connector.

ALTER TABLE terminal_instances ADD COLUMN account_mode TEXT;
ALTER TABLE terminal_instances ADD COLUMN margin_mode TEXT;
