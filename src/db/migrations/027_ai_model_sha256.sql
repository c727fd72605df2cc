-- Checksum of a downloaded model file.
ALTER TABLE ai_models ADD COLUMN sha256 TEXT;
