-- 64-bit perceptual hash of the thumbnail, stored as a signed integer.
ALTER TABLE media ADD COLUMN phash INTEGER;
CREATE INDEX idx_media_phash ON media(phash);
