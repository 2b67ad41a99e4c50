-- closed_at is set once the terminal reports the position closed: an order's result that comes
-- after both opens nothing.
ALTER TABLE position_reports ADD COLUMN closed_at TEXT;

-- A position's close report marks the reports of every order that joined it.
CREATE INDEX idx_position_reports_position ON position_reports (destination_id, position_ticket);
