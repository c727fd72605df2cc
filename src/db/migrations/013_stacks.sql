-- Stacks group near-identical files (bursts, copies) under one primary item.
CREATE TABLE IF NOT EXISTS media_stacks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT,
    primary_media_id INTEGER REFERENCES media(id) ON DELETE SET NULL,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

ALTER TABLE media ADD COLUMN stack_id INTEGER REFERENCES media_stacks(id) ON DELETE SET NULL;
CREATE INDEX idx_media_stack ON media(stack_id);
