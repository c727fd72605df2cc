-- A pennant is on a media item at most once; the oldest row of a pair is kept.
DELETE FROM media_pennants
WHERE rowid NOT IN (SELECT MIN(rowid) FROM media_pennants GROUP BY media_id, pennant_id);

CREATE UNIQUE INDEX idx_media_pennants_unique ON media_pennants(media_id, pennant_id);
