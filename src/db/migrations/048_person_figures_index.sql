-- The person list adds up each person's media: their duration and date,
-- read by id for every link. From this narrow index they cost a few pages;
-- from the table's wide rows they touched most of it at a million items.
CREATE INDEX IF NOT EXISTS idx_media_person_figures ON media(id, duration_seconds, date_created);
