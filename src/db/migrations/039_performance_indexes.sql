-- Indexes for the media listing, the trash purge and the person tags.
CREATE INDEX IF NOT EXISTS idx_media_deleted_at ON media(deleted_at);
CREATE INDEX IF NOT EXISTS idx_trash_purge_at ON trash(auto_purge_at);
CREATE INDEX IF NOT EXISTS idx_media_updated_at ON media(updated_at);
CREATE INDEX IF NOT EXISTS idx_person_tags_person ON person_tags(person_id);
