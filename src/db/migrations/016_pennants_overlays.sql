-- Pennants: short labels shown on the media cards.

CREATE TABLE IF NOT EXISTS pennants (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    short_label TEXT NOT NULL CHECK(length(short_label) BETWEEN 1 AND 6),
    color TEXT NOT NULL DEFAULT '#e50914',
    text_color TEXT NOT NULL DEFAULT '#ffffff',
    sort_order INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS media_pennants (
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    pennant_id INTEGER NOT NULL REFERENCES pennants(id) ON DELETE CASCADE,
    PRIMARY KEY (media_id, pennant_id)
);
CREATE INDEX IF NOT EXISTS idx_media_pennants_media ON media_pennants(media_id);
CREATE INDEX IF NOT EXISTS idx_media_pennants_pennant ON media_pennants(pennant_id);

-- JSON of the card overlay positions; NULL means the client's defaults.
ALTER TABLE media ADD COLUMN overlay_layout TEXT;
