-- Studios (the maker of a media item) and media groups (series, playlists,
-- collections, albums).

CREATE TABLE IF NOT EXISTS studios (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    url TEXT,
    description TEXT,
    logo_path TEXT,
    parent_studio_id INTEGER REFERENCES studios(id) ON DELETE SET NULL,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_studios_name ON studios(name);

CREATE TABLE IF NOT EXISTS groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    group_type TEXT NOT NULL DEFAULT 'collection' CHECK(group_type IN ('series','playlist','collection','album')),
    description TEXT,
    cover_path TEXT,
    parent_group_id INTEGER REFERENCES groups(id) ON DELETE SET NULL,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS group_members (
    group_id INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    sort_order INTEGER DEFAULT 0,
    PRIMARY KEY (group_id, media_id)
);
CREATE INDEX IF NOT EXISTS idx_group_members_group ON group_members(group_id);
CREATE INDEX IF NOT EXISTS idx_group_members_media ON group_members(media_id);

ALTER TABLE media ADD COLUMN studio_id INTEGER REFERENCES studios(id) ON DELETE SET NULL;
CREATE INDEX idx_media_studio ON media(studio_id);
