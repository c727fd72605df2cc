ALTER TABLE media ADD COLUMN trickplay_path TEXT;
