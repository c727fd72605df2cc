-- At most one AI suggestion per media item and tag, whatever its status;
-- the oldest row of a pair is kept.
DELETE FROM ai_tag_suggestions
WHERE id NOT IN (SELECT MIN(id) FROM ai_tag_suggestions GROUP BY media_id, tag_id);

CREATE UNIQUE INDEX idx_ai_tag_suggestions_unique ON ai_tag_suggestions(media_id, tag_id);
