-- A media file's move to a new name, recorded before the file moves and
-- removed in the transaction that stores the new path. A row left behind
-- by a crash tells the next start which of the two names the item has.
CREATE TABLE IF NOT EXISTS pending_renames (
    media_id INTEGER PRIMARY KEY REFERENCES media(id) ON DELETE CASCADE,
    old_path TEXT NOT NULL,
    new_path TEXT NOT NULL,
    -- the item's new original name when the move renames the item too
    new_original_name TEXT,
    -- 1 when the move sets the item's change time
    touch INTEGER NOT NULL DEFAULT 0
);
