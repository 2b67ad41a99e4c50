-- A channel whose catch-up ended without fetching all it missed while its live messages went on:
-- the id of its newest stored message before that catch-up (NULL: nothing was stored). The live
-- messages stored since lie past a gap, so the next catch-up begins here, not after them.
CREATE TABLE source_catch_up_marks (
    account_id TEXT NOT NULL,
    channel_id TEXT NOT NULL,
    after_message_id TEXT,
    marked_at TEXT NOT NULL,
    PRIMARY KEY (account_id, channel_id)
);
