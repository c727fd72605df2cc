-- Some figures are costly to add up at a million items (the person list's
-- link figures, the statistics' live summary and their count of items
-- without tags or persons), yet most writes leave them as they were. Each
-- has a number here that moves with every write that can change it, so a
-- figure is kept until its number moves, not until any write at all.
CREATE TABLE IF NOT EXISTS figure_versions (
    name TEXT PRIMARY KEY,
    version INTEGER NOT NULL
) WITHOUT ROWID;
INSERT OR IGNORE INTO figure_versions (name, version)
    VALUES ('person_figures', 0), ('live_summary', 0), ('unlinked', 0);

-- person_figures: each person's links with their media's duration and dates.
-- live_summary: the live items' types, organised flags, sizes and durations.
-- unlinked: which live items have no tag or no person.
CREATE TRIGGER IF NOT EXISTS figure_versions_media_added AFTER INSERT ON media BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name IN ('live_summary', 'unlinked');
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_media_removed AFTER DELETE ON media BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name IN ('person_figures', 'live_summary', 'unlinked');
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_media_figures
    AFTER UPDATE OF id, duration_seconds, date_created ON media
    WHEN old.id IS NOT new.id OR old.duration_seconds IS NOT new.duration_seconds
        OR old.date_created IS NOT new.date_created BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'person_figures';
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_media_summary
    AFTER UPDATE OF media_type, organized, file_size, duration_seconds, deleted_at ON media
    WHEN old.media_type IS NOT new.media_type OR old.organized IS NOT new.organized
        OR old.file_size IS NOT new.file_size OR old.duration_seconds IS NOT new.duration_seconds
        OR old.deleted_at IS NOT new.deleted_at BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'live_summary';
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_media_liveness
    AFTER UPDATE OF id, deleted_at ON media
    WHEN old.id IS NOT new.id OR old.deleted_at IS NOT new.deleted_at BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'unlinked';
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_person_link_added AFTER INSERT ON media_persons BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name IN ('person_figures', 'unlinked');
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_person_link_removed AFTER DELETE ON media_persons BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name IN ('person_figures', 'unlinked');
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_person_link_moved
    AFTER UPDATE OF media_id, person_id ON media_persons BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name IN ('person_figures', 'unlinked');
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_tag_link_added AFTER INSERT ON media_tags BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'unlinked';
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_tag_link_removed AFTER DELETE ON media_tags BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'unlinked';
END;
CREATE TRIGGER IF NOT EXISTS figure_versions_tag_link_moved AFTER UPDATE OF media_id ON media_tags BEGIN
    UPDATE figure_versions SET version = version + 1 WHERE name = 'unlinked';
END;
