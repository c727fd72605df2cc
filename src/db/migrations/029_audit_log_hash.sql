-- Add hash chain column to audit_log for tamper detection (ISO 27037)
ALTER TABLE audit_log ADD COLUMN hash TEXT;
ALTER TABLE audit_log ADD COLUMN prev_hash TEXT;
