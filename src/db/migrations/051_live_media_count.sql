-- The number of live items, which every page of the unfiltered listing
-- shows: counting a million rows after each trash, restore or import cost
-- more than the page itself, so the triggers below keep it as the rows change.
CREATE TABLE IF NOT EXISTS live_media_count (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    count INTEGER NOT NULL
);
INSERT OR REPLACE INTO live_media_count (id, count)
    SELECT 1, COUNT(*) FROM media WHERE deleted_at IS NULL;

CREATE TRIGGER IF NOT EXISTS live_media_count_added AFTER INSERT ON media
    WHEN new.deleted_at IS NULL BEGIN
    UPDATE live_media_count SET count = count + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS live_media_count_removed AFTER DELETE ON media
    WHEN old.deleted_at IS NULL BEGIN
    UPDATE live_media_count SET count = count - 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS live_media_count_liveness AFTER UPDATE OF deleted_at ON media
    WHEN (old.deleted_at IS NULL) <> (new.deleted_at IS NULL) BEGIN
    UPDATE live_media_count SET count = count + (CASE WHEN new.deleted_at IS NULL THEN 1 ELSE -1 END) WHERE id = 1;
END;
