-- Thumbs-up votes get a column of their own. Older libraries stored them as
-- ratings above 5; those move over and the star rating goes back to 0.
ALTER TABLE media ADD COLUMN thumbs_up INTEGER DEFAULT 0;

UPDATE media SET thumbs_up = rating, rating = 0 WHERE rating > 5;
