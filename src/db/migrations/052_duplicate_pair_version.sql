-- The set order of the duplicate pairs costs a read and a sort of every pair
-- of a status, so the listing keeps it until the pairs or the trash change.
-- This number moves with every change of a pair's row other than its insert
-- and with every move of an item into or out of the trash. Inserts get no
-- trigger (one would slow the scan's recording of pairs by half): each one
-- moves the table's AUTOINCREMENT sequence, which the listing reads beside it.
INSERT OR IGNORE INTO figure_versions (name, version) VALUES ('duplicate_pairs', 0);

CREATE TRIGGER IF NOT EXISTS figure_versions_pair_changed
    AFTER UPDATE OF id, media_id_a, media_id_b, detection_level, similarity, status ON duplicates
    WHEN old.id IS NOT new.id OR old.media_id_a IS NOT new.media_id_a OR old.media_id_b IS NOT new.media_id_b
        OR old.detection_level IS NOT new.detection_level OR old.similarity IS NOT new.similarity
        OR old.status IS NOT new.status BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'duplicate_pairs';
END;
-- Also the deletes that removing a media row cascades to its pairs.
CREATE TRIGGER IF NOT EXISTS figure_versions_pair_removed AFTER DELETE ON duplicates BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'duplicate_pairs';
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_pair_item_liveness
    AFTER UPDATE OF id, deleted_at ON media
    WHEN old.id IS NOT new.id OR (old.deleted_at IS NULL) <> (new.deleted_at IS NULL) BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'duplicate_pairs';
END;
