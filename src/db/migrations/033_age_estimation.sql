-- Numeric age estimate of a stored face; no category is derived or stored.
ALTER TABLE face_embeddings ADD COLUMN age_estimate REAL;
ALTER TABLE face_embeddings ADD COLUMN age_uncertainty REAL;
ALTER TABLE face_embeddings ADD COLUMN age_estimated_at TEXT;
