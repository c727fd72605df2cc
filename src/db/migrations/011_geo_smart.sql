-- GPS position of the capture, read from the file at import.
ALTER TABLE media ADD COLUMN latitude REAL;
ALTER TABLE media ADD COLUMN longitude REAL;
ALTER TABLE media ADD COLUMN location_name TEXT;

-- Rules that tag media by date, place, duration or resolution.
CREATE TABLE IF NOT EXISTS smart_tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    rule_type TEXT NOT NULL CHECK(rule_type IN ('date_year','date_month','date_weekday','location','duration_range','resolution')),
    rule_value TEXT NOT NULL,
    tag_id INTEGER REFERENCES tags(id) ON DELETE CASCADE,
    active INTEGER DEFAULT 1
);
