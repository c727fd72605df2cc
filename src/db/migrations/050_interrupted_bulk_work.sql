-- The emptying of the trash removes each batch's files before its rows. The
-- items whose files are about to go are listed here first, and leave with
-- their rows: a start after a kill finishes what a row left here began, so
-- no trash entry outlives its file.
CREATE TABLE IF NOT EXISTS trash_emptying (
    media_id INTEGER PRIMARY KEY,
    -- 1 when the emptying keeps the media files on disk
    keep_file INTEGER NOT NULL DEFAULT 0
);

-- A bulk edit larger than one batch commits batch by batch. Each batch but
-- the last stores, in its own transaction, what its rows held before; the
-- last one removes them all. An edit that cannot finish (a stop, a failure,
-- a kill) is put back from these, the newest batch first.
CREATE TABLE IF NOT EXISTS bulk_edit_batches (
    edit INTEGER NOT NULL,
    batch INTEGER NOT NULL,
    -- the change as JSON: its kind and the value it set
    change TEXT NOT NULL,
    -- the batch's rows before the change, as JSON
    before TEXT NOT NULL,
    PRIMARY KEY (edit, batch)
);
