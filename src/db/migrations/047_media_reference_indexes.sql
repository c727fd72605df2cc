-- Removing a media row clears or deletes the rows that refer to it; without
-- an index on the reference each removal reads the whole referring table,
-- so emptying a large trash took time in the square of the library's size.
CREATE INDEX IF NOT EXISTS idx_chiffre_registry_media ON chiffre_registry(media_id);
CREATE INDEX IF NOT EXISTS idx_play_history_media ON play_history(media_id);
CREATE INDEX IF NOT EXISTS idx_tag_suggestions_media ON tag_suggestions(media_id);
CREATE INDEX IF NOT EXISTS idx_scan_queue_media ON scan_queue(media_id);
CREATE INDEX IF NOT EXISTS idx_media_stacks_primary ON media_stacks(primary_media_id);
CREATE INDEX IF NOT EXISTS idx_pending_renames_media ON pending_renames(media_id);
