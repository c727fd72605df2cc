-- One index over the pairs: the unique one on the unordered pair already
-- answers every lookup of a pair (written as min/max of the two ids), so the
-- ordered pair index only doubled the cost of each recorded pair.
DROP INDEX IF EXISTS idx_duplicates_media_ids;
