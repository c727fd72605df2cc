-- Rebuild media without the 0..5 range check on rating, so that a rating
-- above 5 (the old thumbs-up count) can be stored until 003 moves it.
-- The runner switches foreign-key enforcement off for the file, so dropping
-- media does not cascade into the tables that reference it.

-- Dropping media drops its triggers; drop them first so that nothing below
-- writes into media_fts while the rows are moved.
DROP TRIGGER IF EXISTS media_fts_insert;
DROP TRIGGER IF EXISTS media_fts_delete;
DROP TRIGGER IF EXISTS media_fts_update;

-- Keep the AUTOINCREMENT high-water mark: media ids are never reused, because
-- they name thumbnail, preview and trickplay files.
CREATE TABLE media_seq_backup AS
    SELECT seq FROM sqlite_sequence WHERE name = 'media';

CREATE TABLE media_backup AS SELECT * FROM media;

DROP TABLE media;

CREATE TABLE media (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chiffre TEXT UNIQUE NOT NULL CHECK(length(chiffre) >= 5),
    original_name TEXT NOT NULL,
    display_title TEXT,
    media_type TEXT NOT NULL CHECK(media_type IN ('video', 'photo')),
    path TEXT NOT NULL,
    file_size INTEGER,
    date_created TEXT,
    duration_seconds REAL,
    rating INTEGER DEFAULT 0,
    favorite INTEGER DEFAULT 0,
    organized INTEGER DEFAULT 0,
    color_label TEXT CHECK(color_label IN ('red','yellow','green','blue','purple',NULL)),
    thumb_path TEXT,
    play_count INTEGER DEFAULT 0,
    total_watch_time INTEGER DEFAULT 0,
    resume_position REAL DEFAULT 0,
    last_played_at TEXT,
    deleted_at TEXT,
    codec_video TEXT,
    codec_audio TEXT,
    resolution TEXT,
    framerate REAL,
    bitrate INTEGER,
    container TEXT,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

INSERT INTO media SELECT * FROM media_backup;

DROP TABLE media_backup;

INSERT INTO sqlite_sequence (name, seq)
    SELECT 'media', seq FROM media_seq_backup
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'media');
UPDATE sqlite_sequence
    SET seq = MAX(seq, (SELECT seq FROM media_seq_backup))
    WHERE name = 'media' AND EXISTS (SELECT 1 FROM media_seq_backup);

DROP TABLE media_seq_backup;

CREATE INDEX IF NOT EXISTS idx_media_chiffre ON media(chiffre);
CREATE INDEX IF NOT EXISTS idx_media_date ON media(date_created);
CREATE INDEX IF NOT EXISTS idx_media_rating ON media(rating);
CREATE INDEX IF NOT EXISTS idx_media_organized ON media(organized);
CREATE INDEX IF NOT EXISTS idx_media_type ON media(media_type);
CREATE INDEX IF NOT EXISTS idx_media_deleted ON media(deleted_at);
CREATE INDEX IF NOT EXISTS idx_media_path ON media(path);

CREATE TRIGGER media_fts_insert AFTER INSERT ON media BEGIN
    INSERT INTO media_fts(rowid, original_name, display_title)
    VALUES (new.id, new.original_name, new.display_title);
END;

CREATE TRIGGER media_fts_delete AFTER DELETE ON media BEGIN
    INSERT INTO media_fts(media_fts, rowid, original_name, display_title)
    VALUES ('delete', old.id, old.original_name, old.display_title);
END;

CREATE TRIGGER media_fts_update AFTER UPDATE OF original_name, display_title ON media BEGIN
    INSERT INTO media_fts(media_fts, rowid, original_name, display_title)
    VALUES ('delete', old.id, old.original_name, old.display_title);
    INSERT INTO media_fts(rowid, original_name, display_title)
    VALUES (new.id, new.original_name, new.display_title);
END;

-- The rows kept their ids, so the index should still match; rebuilding it
-- from the content table makes sure it does.
INSERT INTO media_fts(media_fts) VALUES ('rebuild');
