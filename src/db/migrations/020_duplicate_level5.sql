-- Widen the detection level check to 0..5: level 5 records the semantic
-- duplicates found through the CLIP embeddings.

CREATE TABLE IF NOT EXISTS duplicates_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_id_a INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    media_id_b INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    detection_level INTEGER CHECK(detection_level BETWEEN 0 AND 5),
    similarity REAL,
    status TEXT DEFAULT 'open' CHECK(status IN ('open','kept_a','kept_b','skipped'))
);

INSERT INTO duplicates_new (id, media_id_a, media_id_b, detection_level, similarity, status)
    SELECT id, media_id_a, media_id_b, detection_level, similarity, status FROM duplicates;

-- Keep the AUTOINCREMENT high-water mark, so pair ids are never reused.
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'duplicates_new', seq FROM sqlite_sequence
    WHERE name = 'duplicates'
      AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'duplicates_new');
UPDATE sqlite_sequence
    SET seq = MAX(seq, (SELECT seq FROM sqlite_sequence WHERE name = 'duplicates'))
    WHERE name = 'duplicates_new'
      AND EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'duplicates');

DROP TABLE duplicates;

ALTER TABLE duplicates_new RENAME TO duplicates;

-- The old table took its pair index with it; the duplicate scans look pairs
-- up in both orders, so the index is made again.
CREATE INDEX IF NOT EXISTS idx_duplicates_media_ids ON duplicates(media_id_a, media_id_b);
