-- Descriptive fields: ISO 639-1 language code, rights statement, publisher.
ALTER TABLE media ADD COLUMN language TEXT;
ALTER TABLE media ADD COLUMN rights TEXT;
ALTER TABLE media ADD COLUMN publisher TEXT;
