-- Time of the last successful fixity verification.
ALTER TABLE media ADD COLUMN last_fixity_check TEXT;
