-- One row per thumbs-up vote (+1) or withdrawal (-1).
CREATE TABLE IF NOT EXISTS thumbs_up_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    delta INTEGER NOT NULL CHECK(delta IN (-1, 1)),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_thumbs_up_history_media ON thumbs_up_history(media_id);
