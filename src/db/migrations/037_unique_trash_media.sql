-- One trash row per media item; the newest one is kept.
DELETE FROM trash
WHERE id NOT IN (SELECT MAX(id) FROM trash GROUP BY media_id);

CREATE UNIQUE INDEX idx_trash_media_id ON trash(media_id);
