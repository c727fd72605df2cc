-- The statistics count and sum the live rows by type, container, resolution
-- and year. Indexes that lead with deleted_at and hold every column a
-- figure reads answer each from the index alone, where the type index made
-- every live row be fetched to test deleted_at and the others scanned the
-- table.
CREATE INDEX IF NOT EXISTS idx_media_live_summary
    ON media(deleted_at, media_type, container, organized, file_size, duration_seconds);
CREATE INDEX IF NOT EXISTS idx_media_live_resolution ON media(deleted_at, resolution);
CREATE INDEX IF NOT EXISTS idx_media_live_year ON media(deleted_at, substr(date_created, 1, 4));
CREATE INDEX IF NOT EXISTS idx_media_watch_time ON media(total_watch_time);
