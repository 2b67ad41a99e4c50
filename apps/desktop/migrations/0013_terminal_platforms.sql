-- Installations and credentials serve every terminal platform, not only MetaTrader 5.

ALTER TABLE mt5_installations RENAME TO terminal_installations;
ALTER TABLE mt5_provisioning_credentials RENAME TO terminal_provisioning_credentials;

ALTER TABLE terminal_installations ADD COLUMN platform TEXT NOT NULL DEFAULT 'MT5_LOCAL';

CREATE INDEX idx_terminal_installations_platform ON terminal_installations (platform, revoked_at);

DROP INDEX idx_mt5_provisioning_installation;
CREATE INDEX idx_terminal_provisioning_installation ON terminal_provisioning_credentials (installation_id, expires_at);
