-- Tag categories sit above tag groups.
CREATE TABLE IF NOT EXISTS tag_categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    color TEXT,
    sort_order INTEGER,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

ALTER TABLE tag_groups ADD COLUMN category_id INTEGER
    REFERENCES tag_categories(id) ON DELETE SET NULL;
