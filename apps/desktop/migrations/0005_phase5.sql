-- Indexes for the latest reason of a command and for the activity list.

CREATE INDEX idx_command_events_command_time ON command_events (command_id, occurred_at);
CREATE INDEX idx_commands_activity ON commands (received_at DESC);
