-- Whether a message was fetched from its channel's history after an absence (1) or announced live
-- (0): the arrival of a fetched one says how long the agent was away, nothing of how far this
-- device's clock runs ahead of the chat service's. NULL for messages stored before this was kept.
ALTER TABLE source_messages ADD COLUMN caught_up INTEGER;
