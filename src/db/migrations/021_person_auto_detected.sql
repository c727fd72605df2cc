-- Marks the persons the system created by itself (face scan placeholders and
-- animals) until the user names them.
ALTER TABLE persons ADD COLUMN auto_detected INTEGER DEFAULT 0;

UPDATE persons SET auto_detected = 1 WHERE name = 'Unbenannt' OR name LIKE 'Tier:%';
