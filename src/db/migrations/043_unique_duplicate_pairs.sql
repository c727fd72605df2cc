-- One row per unordered pair of media items. Scans that overlapped could
-- record a pair twice (or in both orders); keep the row that carries a review
-- decision, else the oldest one, so no decision is lost.

DELETE FROM duplicates WHERE id IN (
    SELECT id FROM (
        SELECT id, ROW_NUMBER() OVER (
            PARTITION BY min(media_id_a, media_id_b), max(media_id_a, media_id_b)
            ORDER BY CASE WHEN status IN ('kept_a', 'kept_b', 'skipped') THEN 0 ELSE 1 END, id) AS rank
        FROM duplicates)
    WHERE rank > 1);

-- Every writer inserts with INSERT OR IGNORE: a pair already recorded, in
-- either order and whatever its status, is never recorded again.
CREATE UNIQUE INDEX IF NOT EXISTS idx_duplicates_unique_pair
    ON duplicates(min(media_id_a, media_id_b), max(media_id_a, media_id_b));
