/*
 * Looks up and changes what the database holds about a single media id, and draws a random sample
 * of hashed items. Row callbacks fill a local captured by reference, and that local is returned
 * only after the query's status has been checked, so a failure half way never passes for a short
 * result. Changes run on a connection whose transaction the caller holds, or through the writer.
 */
#include "library/media_files.h"

namespace mavlet::library {

Result<std::optional<std::string>> GetStoredPath(db::Database& database, int64_t id) {
    return database.QueryText("SELECT path FROM media WHERE id = ?", id);
}

Result<bool> ItemExists(db::Database& database, int64_t id) {
    // Two layers come back: the outer result tells whether the query ran, the inner optional
    // whether it gave a row. The constant 1 is never NULL, so a value means that the row exists.
    auto found = database.QueryInt("SELECT 1 FROM media WHERE id = ?", id);
    if (!found) return found.error();
    return found->has_value();
}

Result<std::optional<StreamSource>> GetStreamSource(db::Database& database, int64_t id) {
    std::optional<StreamSource> found;
    Status st = database.Query(
        "SELECT path, duration_seconds FROM media WHERE id = ?",
        [&](const db::Row& r) {
            // A NULL path leaves `found` empty, just as a missing row does; a NULL duration still
            // gives a source.
            if (!r.isNull(0)) found = StreamSource{r.text(0), r.optReal(1)};
        },
        id);
    if (!st) return st.error();
    return found;
}

Result<FrameSource> GetFrameSource(db::Database& database, int64_t id) {
    FrameSource source;
    Status st = database.Query(
        "SELECT path, duration_seconds, media_type FROM media WHERE id = ?",
        [&](const db::Row& r) {
            // All three columns are read as optionals, so a row of NULLs and no row at all give
            // the same empty source.
            source.StoredPath = r.optText(0);
            source.Duration = r.optReal(1);
            source.MediaType = r.optText(2);
            return false;
        },
        id);
    if (!st) return st.error();
    return source;
}

Result<bool> SetCoverName(db::Connection& conn, int64_t id, const std::string& name) {
    auto r = conn.Exec(
        "UPDATE media SET thumb_path = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?", name, id);
    if (!r) return r.error();
    // SQLite counts a matched row even when it already held this name, so false means an unknown
    // id, not an unchanged cover.
    return r->changes > 0;
}

Result<std::optional<std::string>> GetTrickplayName(db::Database& database, int64_t id) {
    return database.QueryText("SELECT trickplay_path FROM media WHERE id = ?", id);
}

Result<std::vector<TranscriptCue>> GetTranscriptCues(db::Database& database, int64_t id) {
    // An item with several transcripts gets their cues mixed into one list by start time; one
    // without any gets an empty list, not an error.
    std::vector<TranscriptCue> cues;
    Status st = database.Query(
        "SELECT ts.start_seconds, ts.end_seconds, ts.text FROM transcripts t "
        "JOIN transcript_segments ts ON ts.transcript_id = t.id WHERE t.media_id = ? ORDER BY ts.start_seconds",
        [&](const db::Row& r) {
            cues.push_back({r.real(0), r.real(1), r.text(2)});
        },
        id);
    if (!st) return st.error();
    return cues;
}

Status DeleteTranscripts(db::DBWriter& writer, int64_t id) {
    return writer.WriteTx([&](db::Connection& c) -> Status {
        // The cues go first: they are found through the transcripts rows, and once those were
        // deleted the subquery would match nothing.
        auto segs = c.Exec(
            "DELETE FROM transcript_segments WHERE transcript_id IN (SELECT id FROM transcripts WHERE media_id = ?)",
            id);
        if (!segs) return segs.error();
        auto transcripts = c.Exec("DELETE FROM transcripts WHERE media_id = ?", id);
        if (!transcripts) return transcripts.error();
        return OkStatus();
    });
}

Result<std::vector<HashedFile>> SampleHashedFiles(db::Database& database, int count) {
    std::vector<HashedFile> files;
    // Fewer matching rows than `count` give a shorter list. SQLite takes a negative LIMIT as no
    // limit, so `count` should not be negative.
    Status st = database.Query(
        "SELECT id, path, file_hash FROM media WHERE deleted_at IS NULL AND file_hash IS NOT NULL AND file_hash != '' "
        "ORDER BY RANDOM() LIMIT ?",
        [&](const db::Row& r) {
            files.push_back({r.int64(0), r.text(1), r.text(2)});
        },
        count);
    if (!st) return st.error();
    return files;
}

}  // namespace mavlet::library
