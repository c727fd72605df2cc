-- Indexes for the join tables and the lookups by owner.
CREATE INDEX IF NOT EXISTS idx_media_tags_media_id ON media_tags(media_id);
CREATE INDEX IF NOT EXISTS idx_media_tags_tag_id ON media_tags(tag_id);
CREATE INDEX IF NOT EXISTS idx_media_persons_media_id ON media_persons(media_id);
CREATE INDEX IF NOT EXISTS idx_media_persons_person_id ON media_persons(person_id);
CREATE INDEX IF NOT EXISTS idx_markers_media_id ON markers(media_id);
CREATE INDEX IF NOT EXISTS idx_marker_tags_marker_id ON marker_tags(marker_id);
CREATE INDEX IF NOT EXISTS idx_transcript_segments_transcript_id ON transcript_segments(transcript_id);
CREATE INDEX IF NOT EXISTS idx_duplicates_media_ids ON duplicates(media_id_a, media_id_b);
CREATE INDEX IF NOT EXISTS idx_custom_field_values_object ON custom_field_values(object_id, object_type);
CREATE INDEX IF NOT EXISTS idx_marker_suggestions_status ON marker_suggestions(status);
