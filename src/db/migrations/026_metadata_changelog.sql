-- Field-level change history of media and persons.
CREATE TABLE IF NOT EXISTS metadata_changelog (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id INTEGER REFERENCES media(id) ON DELETE CASCADE,
    person_id INTEGER REFERENCES persons(id) ON DELETE CASCADE,
    field_name TEXT NOT NULL,
    old_value TEXT,
    new_value TEXT,
    changed_at TEXT DEFAULT (datetime('now')),
    changed_by TEXT DEFAULT 'user'
);
CREATE INDEX IF NOT EXISTS idx_changelog_media ON metadata_changelog(media_id);
CREATE INDEX IF NOT EXISTS idx_changelog_person ON metadata_changelog(person_id);
