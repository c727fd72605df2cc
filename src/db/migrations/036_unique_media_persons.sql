-- A person is linked to a media item at most once; the oldest link is kept.
DELETE FROM media_persons
WHERE rowid NOT IN (SELECT MIN(rowid) FROM media_persons GROUP BY media_id, person_id);

CREATE UNIQUE INDEX idx_media_persons_unique ON media_persons(media_id, person_id);
