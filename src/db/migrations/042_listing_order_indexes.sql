-- The media listing pages through live rows (deleted_at IS NULL) in one of
-- its sort orders. An index that leads with deleted_at and then holds the
-- sort column serves each page in index order: a deep page no longer sorts
-- or scans the whole table.
CREATE INDEX IF NOT EXISTS idx_media_live_date_created ON media(deleted_at, date_created);
CREATE INDEX IF NOT EXISTS idx_media_live_original_name ON media(deleted_at, original_name);
CREATE INDEX IF NOT EXISTS idx_media_live_duration ON media(deleted_at, duration_seconds);
CREATE INDEX IF NOT EXISTS idx_media_live_file_size ON media(deleted_at, file_size);
CREATE INDEX IF NOT EXISTS idx_media_live_rating ON media(deleted_at, rating);
CREATE INDEX IF NOT EXISTS idx_media_live_play_count ON media(deleted_at, play_count);
CREATE INDEX IF NOT EXISTS idx_media_live_created_at ON media(deleted_at, created_at);
CREATE INDEX IF NOT EXISTS idx_media_live_updated_at ON media(deleted_at, updated_at);
CREATE INDEX IF NOT EXISTS idx_media_live_last_played ON media(deleted_at, last_played_at);
CREATE INDEX IF NOT EXISTS idx_media_live_container ON media(deleted_at, container);
CREATE INDEX IF NOT EXISTS idx_media_live_thumbs_up ON media(deleted_at, COALESCE(thumbs_up, 0));
