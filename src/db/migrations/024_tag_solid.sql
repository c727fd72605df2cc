-- 1 draws the tag chip filled.
ALTER TABLE tags ADD COLUMN solid INTEGER NOT NULL DEFAULT 0;
