-- Lower-case hex SHA-256 of the file content: the fixity baseline.
ALTER TABLE media ADD COLUMN file_hash TEXT;
