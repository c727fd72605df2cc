-- The statistics count and sum the live rows by type, container, resolution
-- and year. Indexes that hold every column a figure reads answer each from
-- the index alone, where the type index made every live row be fetched to
-- test deleted_at and the others scanned the table. None leads with
-- deleted_at, so the listing keeps its own indexes for its sort orders.
CREATE INDEX IF NOT EXISTS idx_media_type_summary
    ON media(media_type, deleted_at, container, organized, file_size, duration_seconds);
CREATE INDEX IF NOT EXISTS idx_media_resolution_live ON media(resolution, deleted_at);
CREATE INDEX IF NOT EXISTS idx_media_year_live ON media(substr(date_created, 1, 4), deleted_at);
CREATE INDEX IF NOT EXISTS idx_media_watch_time ON media(total_watch_time);
