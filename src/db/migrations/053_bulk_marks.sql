-- A put-back of a bulk edit cut short must never revert a write made after
-- the edit's batch, not even one of the same value. Each column a bulk edit
-- sets has a mark beside it: the mark of the bulk batch that wrote it last,
-- which the batch sets together with the value. Any other write of the
-- column clears the mark (the triggers below), so a put-back reverts only
-- the rows that still hold its batch's mark, and restores the mark that was
-- there before together with the value.
ALTER TABLE media ADD COLUMN rating_bulk INTEGER;
ALTER TABLE media ADD COLUMN favorite_bulk INTEGER;
ALTER TABLE media ADD COLUMN organized_bulk INTEGER;
ALTER TABLE media ADD COLUMN color_label_bulk INTEGER;
ALTER TABLE media ADD COLUMN studio_id_bulk INTEGER;
ALTER TABLE media ADD COLUMN notes_bulk INTEGER;
ALTER TABLE media ADD COLUMN deleted_at_bulk INTEGER;
-- The mark of the bulk batch that made the link; a link made anew has none.
ALTER TABLE media_tags ADD COLUMN bulk INTEGER;

-- A write that sets the column but leaves its mark as it was is no bulk
-- batch's: the mark goes.
CREATE TRIGGER IF NOT EXISTS rating_bulk_cleared AFTER UPDATE OF rating ON media
    WHEN old.rating_bulk IS NOT NULL AND new.rating_bulk IS old.rating_bulk BEGIN
    UPDATE media SET rating_bulk = NULL WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS favorite_bulk_cleared AFTER UPDATE OF favorite ON media
    WHEN old.favorite_bulk IS NOT NULL AND new.favorite_bulk IS old.favorite_bulk BEGIN
    UPDATE media SET favorite_bulk = NULL WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS organized_bulk_cleared AFTER UPDATE OF organized ON media
    WHEN old.organized_bulk IS NOT NULL AND new.organized_bulk IS old.organized_bulk BEGIN
    UPDATE media SET organized_bulk = NULL WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS color_label_bulk_cleared AFTER UPDATE OF color_label ON media
    WHEN old.color_label_bulk IS NOT NULL AND new.color_label_bulk IS old.color_label_bulk BEGIN
    UPDATE media SET color_label_bulk = NULL WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS studio_id_bulk_cleared AFTER UPDATE OF studio_id ON media
    WHEN old.studio_id_bulk IS NOT NULL AND new.studio_id_bulk IS old.studio_id_bulk BEGIN
    UPDATE media SET studio_id_bulk = NULL WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS notes_bulk_cleared AFTER UPDATE OF notes ON media
    WHEN old.notes_bulk IS NOT NULL AND new.notes_bulk IS old.notes_bulk BEGIN
    UPDATE media SET notes_bulk = NULL WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS deleted_at_bulk_cleared AFTER UPDATE OF deleted_at ON media
    WHEN old.deleted_at_bulk IS NOT NULL AND new.deleted_at_bulk IS old.deleted_at_bulk BEGIN
    UPDATE media SET deleted_at_bulk = NULL WHERE id = new.id;
END;
