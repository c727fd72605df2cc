-- Where a stored CLIP vector came from: 'server' (the inference server's
-- model) or 'local' (the fallback features). The two are not comparable;
-- rows from before this column read as local.
ALTER TABLE clip_embeddings ADD COLUMN origin TEXT;
