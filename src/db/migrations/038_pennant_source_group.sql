-- The tag group of the tag a pennant was converted from, used when it turns
-- back into a tag.
ALTER TABLE pennants ADD COLUMN source_tag_group_id INTEGER REFERENCES tag_groups(id);
