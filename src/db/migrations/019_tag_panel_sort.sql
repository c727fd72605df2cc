-- Position of a tag inside its group.
ALTER TABLE tags ADD COLUMN sort_order INTEGER DEFAULT 0;
