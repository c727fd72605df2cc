-- Image quality 0 to 100; NULL while not assessed, so only scored rows are
-- indexed.
ALTER TABLE media ADD COLUMN quality_score REAL;
CREATE INDEX idx_media_quality_score ON media(quality_score) WHERE quality_score IS NOT NULL;
