/*
 * Looks up media rows and the names linked to them. Single values come straight from the
 * database's scalar queries, and lists are collected in row callbacks. The name look-ups share one
 * path: a fixed query, an optional LIMIT, then firstColumnTexts on a connection. That connection
 * is either the caller's own or one leased for the call by onLease.
 */
#include "curation/media_rows.h"

namespace mavlet::curation {
namespace {

// Both queries take the media id as their one parameter and must end in the WHERE clause, because
// limited() appends to them.
constexpr const char* kTagNames =
    "SELECT t.name FROM tags t JOIN media_tags mt ON mt.tag_id = t.id WHERE mt.media_id = ?";
constexpr const char* kPersonNames =
    "SELECT p.name FROM persons p JOIN media_persons mp ON mp.person_id = p.id WHERE mp.media_id = ?";

// A limit of 5 appends " LIMIT 5"; without one the query stays as it is. The value is an int, so
// writing it into the text cannot bring in other SQL.
std::string limited(const char* sql, std::optional<int> limit) {
    std::string out = sql;
    if (limit) out += " LIMIT " + std::to_string(*limit);
    return out;
}

// `param` is bound only when present, so the same helper serves queries with one placeholder and
// with none. NULL names are skipped after the LIMIT has applied, so a limited list can come out
// shorter than the limit even when more names exist.
Result<std::vector<std::string>> firstColumnTexts(db::Connection& conn, const std::string& sql,
                                                  std::optional<int64_t> param) {
    std::vector<std::string> out;
    auto collect = [&](const db::Row& r) {
        if (!r.isNull(0)) out.push_back(r.text(0));
    };
    Status st = param ? conn.Query(sql, collect, *param) : conn.Query(sql, collect);
    if (!st) return st.error();
    return out;
}

// The lease lasts until the names have been copied into the returned strings, then ends with this
// function.
Result<std::vector<std::string>> onLease(db::Database& database, const std::string& sql, std::optional<int64_t> param) {
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    return firstColumnTexts(**lease, sql, param);
}

}  // namespace

Result<std::vector<StoredMedia>> LiveMediaPaths(db::Database& database) {
    std::vector<StoredMedia> out;
    Status st = database.Query("SELECT id, path FROM media WHERE deleted_at IS NULL", [&](const db::Row& r) {
        if (!r.isNull(0) && !r.isNull(1)) out.push_back(StoredMedia{r.int64(0), r.text(1)});
    });
    if (!st) return st.error();
    return out;
}

Result<std::vector<int64_t>> LiveMediaIDs(db::Database& database) {
    std::vector<int64_t> out;
    Status st = database.Query("SELECT id FROM media WHERE deleted_at IS NULL",
                               [&](const db::Row& r) { out.push_back(r.int64(0)); });
    if (!st) return st.error();
    return out;
}

// COUNT always yields a row; the 0 covers the optional that QueryInt returns.
Result<int64_t> CountLiveMedia(db::Database& database) {
    auto live = database.QueryInt("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL");
    if (!live) return live.error();
    return live->value_or(0);
}

// There is no deleted_at test here, unlike in LiveMediaPath; use that one where a trashed item
// must count as absent.
Result<std::optional<std::string>> MediaPath(db::Database& database, int64_t mediaID) {
    return database.QueryText("SELECT path FROM media WHERE id = ?", mediaID);
}

Result<std::optional<std::string>> LiveMediaPath(db::Database& database, int64_t mediaID) {
    return database.QueryText("SELECT path FROM media WHERE id = ? AND deleted_at IS NULL", mediaID);
}

// row stays nullopt when the callback does not run, which covers both an unknown id and a trashed
// item.
Result<std::optional<MediaFileRow>> LiveMediaFile(db::Database& database, int64_t mediaID) {
    std::optional<MediaFileRow> row;
    Status st = database.Query(
        "SELECT path, media_type FROM media WHERE id = ? AND deleted_at IS NULL",
        [&](const db::Row& r) {
            row = MediaFileRow{r.text(0), r.text(1)};
            return false;
        },
        mediaID);
    if (!st) return st.error();
    return row;
}

// For callers that already hold a connection, such as LoadExportRows: the look-up runs on it and
// takes no second lease.
Result<std::vector<std::string>> LinkedTagNames(db::Connection& conn, int64_t mediaID, std::optional<int> limit) {
    return firstColumnTexts(conn, limited(kTagNames, limit), mediaID);
}

Result<std::vector<std::string>> LinkedPersonNames(db::Connection& conn, int64_t mediaID, std::optional<int> limit) {
    return firstColumnTexts(conn, limited(kPersonNames, limit), mediaID);
}

// For callers without a connection; each call takes its own lease, which can fail before the query
// runs.
Result<std::vector<std::string>> LinkedTagNames(db::Database& database, int64_t mediaID, std::optional<int> limit) {
    return onLease(database, limited(kTagNames, limit), mediaID);
}

Result<std::vector<std::string>> LinkedPersonNames(db::Database& database, int64_t mediaID, std::optional<int> limit) {
    return onLease(database, limited(kPersonNames, limit), mediaID);
}

// The query has no placeholder, so nullopt is passed and nothing is bound.
Result<std::vector<std::string>> AllTagNames(db::Database& database) {
    return onLease(database, "SELECT name FROM tags", std::nullopt);
}

Result<std::vector<std::string>> AllPersonNames(db::Database& database) {
    return onLease(database, "SELECT name FROM persons", std::nullopt);
}

Result<std::optional<std::string>> OriginalName(db::Database& database, int64_t mediaID) {
    return database.QueryText("SELECT original_name FROM media WHERE id = ?", mediaID);
}

}  // namespace mavlet::curation
