/*
 * Reads and updates single media rows and their play history by item id. Functions that take a
 * Database run one statement of their own, while those that take a Connection work on the
 * caller's, so several of their writes can share the caller's transaction. Plays and resume
 * positions meet in play_history: a recorded play adds a row, and saving a position then updates
 * the item's newest row.
 */
#include "library/media_store.h"

#include <sqlite3.h>

#include "db/writer.h"
#include "library/field_edits.h"

namespace mavlet::library {

Result<std::optional<MediaItem>> GetItem(db::Database& database, int64_t id) {
    std::optional<MediaItem> item;
    std::string sql = "SELECT ";
    sql += MediaCoreColumns();
    // The detail also tells what the player needs to choose how to play the
    // item: its sound's codec and whether it has a trickplay sheet.
    sql += ", language, rights, publisher, codec_audio, trickplay_path FROM media WHERE id = ?";
    Status st = database.Query(
        sql,
        [&](const db::Row& r) {
            MediaItem m;
            ReadMediaCoreColumns(r, m);
            // Indexes 19 to 23 follow the core columns, which must therefore fill 0 to 18. A
            // column added to MediaCoreColumns shifts all five, and their order must match the
            // text appended to the SELECT.
            m.Language = r.optText(19);
            m.Rights = r.optText(20);
            m.Publisher = r.optText(21);
            m.CodecAudio = r.optText(22);
            m.TrickplayPath = r.optText(23);
            item = std::move(m);
            return false;
        },
        id);
    if (!st) return st.error();
    return item;
}

Result<std::optional<PlayTarget>> GetPlayTarget(db::Database& database, int64_t id) {
    std::optional<PlayTarget> target;
    Status st = database.Query(
        "SELECT path, media_type FROM media WHERE id = ?",
        [&](const db::Row& r) {
            // The columns fill PlayTarget by position, path first and then media type. Both are
            // strings, so a changed order would go unnoticed by the compiler.
            target = PlayTarget{r.text(0), r.text(1)};
            return false;
        },
        id);
    if (!st) return st.error();
    return target;
}

Status CountPlay(db::Database& database, int64_t id) {
    // NULL + 1 is NULL in SQL, so without COALESCE an item with no count yet would never get one.
    // With it, NULL becomes 1 and 4 becomes 5.
    auto counted = database.Writer().Exec(
        "UPDATE media SET play_count = COALESCE(play_count, 0) + 1, "
        "last_played_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?",
        id);
    if (!counted) return counted.error();
    return OkStatus();
}

Status RecordPlayHistory(db::Database& database, int64_t id) {
    auto recorded = database.Writer().Exec("INSERT INTO play_history (media_id) VALUES (?)", id);
    if (!recorded) return recorded.error();
    return OkStatus();
}

Result<bool> UpdateDescriptiveFields(db::Connection& conn, int64_t id, const DescriptiveFields& fields) {
    // The row is looked up first because an UPDATE that matches nothing is no error, and with
    // every field absent no UPDATE runs at all.
    auto found = rowExists(conn, "media", id);
    if (!found) return found.error();
    if (!*found) return false;
    const std::pair<const char*, const std::optional<std::string>*> columns[] = {
        {"UPDATE media SET notes = ? WHERE id = ?", &fields.Notes},
        {"UPDATE media SET language = ? WHERE id = ?", &fields.Language},
        {"UPDATE media SET rights = ? WHERE id = ?", &fields.Rights},
        {"UPDATE media SET publisher = ? WHERE id = ?", &fields.Publisher},
    };
    for (const auto& [sql, value] : columns) {
        // This tests whether the field is present, not whether it has text: an empty string is
        // written and clears the column.
        if (!*value) continue;
        // Each field is its own UPDATE, so when a later one fails, the earlier ones stay on the
        // connection until the caller rolls back.
        if (auto r = conn.Exec(sql, **value, id); !r) return r.error();
    }
    return true;
}

Result<bool> SaveResumePosition(db::Connection& conn, int64_t id, double position) {
    // The higher id decides between plays with the same played_at. An item without history makes
    // the subquery NULL, which equals no id, so zero changes lead on to the insert below.
    auto updated = conn.Exec(
        "UPDATE play_history SET resume_position = ? WHERE id = "
        "(SELECT id FROM play_history WHERE media_id = ? ORDER BY played_at DESC, id DESC LIMIT 1)",
        position, id);
    if (!updated) return updated.error();
    if (updated->changes > 0) return true;
    auto inserted = conn.Exec("INSERT INTO play_history (media_id, resume_position) VALUES (?, ?)", id, position);
    // The insert is what reveals a missing item: a foreign key refusal becomes false, and any
    // other error is passed on. This relies on foreign keys being enforced and on the extended
    // result code.
    if (!inserted && inserted.error().code == SQLITE_CONSTRAINT_FOREIGNKEY) return false;
    if (!inserted) return inserted.error();
    return true;
}

Result<double> GetResumePosition(db::Database& database, int64_t id) {
    double position = 0;
    // Rows with a NULL or zero position are passed over, so a newer play without a position does
    // not hide an older one: NULL after 312.5 still gives 312.5.
    Status st = database.Query(
        "SELECT resume_position FROM play_history WHERE media_id = ? AND resume_position > 0 "
        "ORDER BY played_at DESC, id DESC LIMIT 1",
        [&](const db::Row& r) { position = r.real(0); }, id);
    if (!st) return st.error();
    return position;
}

Result<std::optional<StoredFile>> GetStoredFile(db::Database& database, int64_t id) {
    std::optional<StoredFile> file;
    Status st = database.Query(
        "SELECT path, codec_video, codec_audio, duration_seconds FROM media WHERE id = ?",
        [&](const db::Row& r) {
            // The path stays optional, so a NULL path differs from a missing row, while an unknown
            // duration reads as 0.
            file = StoredFile{r.optText(0), r.text(1), r.text(2), r.optReal(3).value_or(0)};
            return false;
        },
        id);
    if (!st) return st.error();
    return file;
}

std::optional<std::string> RecordedFileHash(db::Database& database, int64_t id) {
    auto hash = database.QueryText("SELECT file_hash FROM media WHERE id = ?", id);
    // A failed query, a missing row, a NULL hash and an empty one all give nullopt, so the caller
    // cannot tell an error from an absent hash.
    if (!hash || !hash->has_value() || (*hash)->empty()) return std::nullopt;
    return **hash;
}

Status RecordReplacedFile(db::Connection& conn, int64_t id, const ReplacedFile& file) {
    // NULLIF turns an empty text into NULL and COALESCE then falls back to the stored value: ""
    // keeps "h264", "av1" replaces it. Path, size and hash have no such fallback, since the old
    // file's values would not describe the new one.
    auto updated = conn.Exec(
        "UPDATE media SET path = ?, codec_video = COALESCE(NULLIF(?, ''), codec_video), "
        "codec_audio = COALESCE(NULLIF(?, ''), codec_audio), container = COALESCE(NULLIF(?, ''), container), "
        "file_size = ?, file_hash = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?",
        file.StoredPath, file.CodecVideo, file.CodecAudio, file.Container, file.Size, file.Hash, id);
    if (!updated) return updated.error();
    return OkStatus();
}

}  // namespace mavlet::library
