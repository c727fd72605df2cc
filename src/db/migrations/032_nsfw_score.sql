-- Content classification score 0.0 to 1.0; NULL while not classified.
ALTER TABLE media ADD COLUMN nsfw_score REAL;
ALTER TABLE media ADD COLUMN nsfw_classified_at TEXT;
