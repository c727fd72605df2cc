-- Position of a tag or pennant on one media item (0-based).
ALTER TABLE media_tags ADD COLUMN sort_order INTEGER DEFAULT 0;
ALTER TABLE media_pennants ADD COLUMN sort_order INTEGER DEFAULT 0;
