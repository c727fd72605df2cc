-- Initial schema: the media catalogue, library organisation, curation,
-- maintenance and face-scan tables.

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
    rating INTEGER DEFAULT 0 CHECK(rating BETWEEN 0 AND 5),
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

CREATE TABLE tag_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    number INTEGER NOT NULL,
    is_required INTEGER DEFAULT 0,
    sort_order INTEGER,
    color TEXT
);

CREATE TABLE tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    sort_name TEXT,
    color TEXT,
    category TEXT,
    parent_tag_id INTEGER REFERENCES tags(id) ON DELETE SET NULL,
    aliases TEXT,
    description TEXT,
    tag_group_id INTEGER REFERENCES tag_groups(id),
    is_person_tag INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE media_tags (
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (media_id, tag_id)
);

-- Journal of undoable changes; values are stored as text.
CREATE TABLE action_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    action TEXT NOT NULL,
    object_type TEXT NOT NULL,
    object_id INTEGER NOT NULL,
    old_value TEXT,
    new_value TEXT,
    timestamp TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    session_id TEXT
);

CREATE TABLE activity_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    action TEXT NOT NULL,
    object_type TEXT NOT NULL,
    object_id INTEGER,
    details TEXT,
    timestamp TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE persons (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    aliases TEXT,
    nickname TEXT,
    birthday TEXT,
    relationship TEXT,
    notes TEXT,
    profile_image_path TEXT,
    favorite INTEGER DEFAULT 0,
    faces_folder_path TEXT,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE media_persons (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
    timestamp_start REAL,
    timestamp_end REAL,
    confidence REAL,
    confirmed INTEGER DEFAULT 0,
    auto_tagged INTEGER DEFAULT 0
);

CREATE TABLE person_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    color TEXT,
    icon TEXT,
    sort_order INTEGER
);

CREATE TABLE person_group_members (
    group_id INTEGER NOT NULL REFERENCES person_groups(id) ON DELETE CASCADE,
    person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
    PRIMARY KEY (group_id, person_id)
);

CREATE TABLE person_milestones (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
    date TEXT NOT NULL,
    label TEXT NOT NULL
);

CREATE TABLE custom_fields (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    field_type TEXT NOT NULL CHECK(field_type IN ('text','number','date','bool','select')),
    object_type TEXT NOT NULL CHECK(object_type IN ('media','person','tag','marker','group'))
);

-- object_id has no foreign key: values outlive the objects they describe.
CREATE TABLE custom_field_values (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    custom_field_id INTEGER NOT NULL REFERENCES custom_fields(id) ON DELETE CASCADE,
    object_id INTEGER NOT NULL,
    object_type TEXT NOT NULL,
    value TEXT
);

CREATE TABLE saved_filters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    filter_json TEXT NOT NULL,
    sort_field TEXT,
    sort_direction TEXT DEFAULT 'desc',
    is_default INTEGER DEFAULT 0
);

CREATE TABLE smart_collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    rule_json TEXT NOT NULL,
    icon TEXT,
    sort_order INTEGER,
    show_on_start INTEGER DEFAULT 0
);

CREATE TABLE quick_tags (
    slot_number INTEGER PRIMARY KEY CHECK(slot_number BETWEEN 1 AND 10),
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE
);

CREATE TABLE play_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    played_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    duration_seconds INTEGER,
    resume_position REAL
);

CREATE TABLE filename_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pattern TEXT NOT NULL,
    target_field TEXT NOT NULL,
    priority INTEGER DEFAULT 0,
    active INTEGER DEFAULT 1
);

-- Every chiffre ever assigned; the entry stays when its media row goes.
CREATE TABLE chiffre_registry (
    chiffre TEXT PRIMARY KEY CHECK(length(chiffre) >= 5),
    media_id INTEGER REFERENCES media(id) ON DELETE SET NULL,
    assigned_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    released_at TEXT
);

CREATE TABLE media_paths (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    active INTEGER DEFAULT 1,
    online INTEGER DEFAULT 1,
    recursive INTEGER DEFAULT 1,
    watch_mode INTEGER DEFAULT 1,
    last_scan_at TEXT
);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT
);

CREATE TABLE markers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    timestamp_start REAL NOT NULL,
    timestamp_end REAL,
    label TEXT,
    color TEXT,
    preview_clip_path TEXT,
    screenshot_path TEXT,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE marker_tags (
    marker_id INTEGER NOT NULL REFERENCES markers(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    is_primary INTEGER DEFAULT 0,
    PRIMARY KEY (marker_id, tag_id)
);

CREATE TABLE duplicates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id_a INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    media_id_b INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    detection_level INTEGER CHECK(detection_level BETWEEN 0 AND 4),
    similarity REAL,
    status TEXT DEFAULT 'open' CHECK(status IN ('open','kept_a','kept_b','skipped'))
);

-- media_id has no foreign key: the trash row is the record of a trashed item.
CREATE TABLE trash (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER NOT NULL,
    original_path TEXT NOT NULL,
    deleted_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    auto_purge_at TEXT
);

CREATE TABLE backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT NOT NULL,
    file_size INTEGER,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    is_auto INTEGER DEFAULT 1
);

CREATE TABLE face_embeddings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_person_id INTEGER NOT NULL REFERENCES media_persons(id) ON DELETE CASCADE,
    vector BLOB,
    frame_timestamp REAL
);

-- Person suggestions of the face scan (not the AI tag suggestions).
CREATE TABLE tag_suggestions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
    confidence REAL,
    status TEXT DEFAULT 'open' CHECK(status IN ('open','confirmed','rejected')),
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE scan_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    status TEXT DEFAULT 'pending' CHECK(status IN ('pending','processing','done','error','timeout')),
    priority INTEGER DEFAULT 0,
    result TEXT,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE job_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_type TEXT NOT NULL,
    status TEXT DEFAULT 'pending' CHECK(status IN ('pending','active','paused','done','error')),
    progress_current INTEGER DEFAULT 0,
    progress_total INTEGER DEFAULT 0,
    priority INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    finished_at TEXT
);

CREATE INDEX idx_media_chiffre ON media(chiffre);
CREATE INDEX idx_media_date ON media(date_created);
CREATE INDEX idx_media_rating ON media(rating);
CREATE INDEX idx_media_organized ON media(organized);
CREATE INDEX idx_media_type ON media(media_type);
CREATE INDEX idx_media_deleted ON media(deleted_at);
CREATE INDEX idx_media_path ON media(path);
CREATE INDEX idx_tags_name ON tags(name);
CREATE INDEX idx_tags_parent ON tags(parent_tag_id);
CREATE INDEX idx_tags_group ON tags(tag_group_id);

-- Full-text index over the media names, kept in step by the triggers below.
CREATE VIRTUAL TABLE media_fts USING fts5(
    original_name,
    display_title,
    content='media',
    content_rowid='id'
);

CREATE TRIGGER media_fts_insert AFTER INSERT ON media BEGIN
    INSERT INTO media_fts(rowid, original_name, display_title)
    VALUES (new.id, new.original_name, new.display_title);
END;

CREATE TRIGGER media_fts_delete AFTER DELETE ON media BEGIN
    INSERT INTO media_fts(media_fts, rowid, original_name, display_title)
    VALUES ('delete', old.id, old.original_name, old.display_title);
END;

-- Only a change of the indexed columns touches the index.
CREATE TRIGGER media_fts_update AFTER UPDATE OF original_name, display_title ON media BEGIN
    INSERT INTO media_fts(media_fts, rowid, original_name, display_title)
    VALUES ('delete', old.id, old.original_name, old.display_title);
    INSERT INTO media_fts(rowid, original_name, display_title)
    VALUES (new.id, new.original_name, new.display_title);
END;
