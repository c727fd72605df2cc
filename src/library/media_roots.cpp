/*
 * Keeps the table of media roots, tells how many live items and bytes lie under each, and rewrites
 * stored paths when a folder moves. Reads go through the Database, and changes run inside a
 * WriteTx of the DBWriter. Both counting calls build a list of roots and pass it to one shared
 * helper, which scans the live media once and credits an item to a single root, so their figures
 * follow the same rule.
 */
#include "library/media_roots.h"

#include "pathutil/pathutil.h"
#include "platform/text.h"

namespace mavlet::library {
namespace {

// The root that holds an absolute path: the longest one it lies under.
MediaRoot* holdingRoot(std::vector<MediaRoot>& roots, const std::string& absPath) {
    // Null stays the answer when no root holds the path, and the caller then counts the item
    // nowhere.
    MediaRoot* best = nullptr;
    size_t bestLength = 0;
    for (auto& root : roots) {
        const std::string clean = pathutil::CleanPath(root.Path);
        // The added slash makes the match end at a folder boundary: "/media" holds "/media/a.mkv"
        // but not "/media2/a.mkv". The root "/" is used as it is, because "//" would match no
        // cleaned path.
        const bool under = absPath == clean || startsWith(absPath, clean == "/" ? clean : clean + "/");
        // For "/media/films/a.mkv" the roots "/media" (6) and "/media/films" (12) both match and
        // the longer wins, whatever their order. Two roots with the same clean path tie, and the
        // later one takes the items.
        if (under && clean.size() >= bestLength) {
            best = &root;
            bestLength = clean.size();
        }
    }
    return best;
}

Status countMedia(db::Database& database, const std::vector<std::string>& configured, std::vector<MediaRoot>& roots) {
    return database.Query(
        "SELECT path, COALESCE(file_size, 0) FROM media WHERE deleted_at IS NULL", [&](const db::Row& r) {
            const std::string stored = r.text(0);
            // Only a relative path with configured roots at hand is resolved. Without them it
            // stays relative and so lies under no absolute root.
            const std::string abs =
                pathutil::IsAbsolute(stored) || configured.empty() ? stored : pathutil::ToAbsolute(stored, configured);
            if (MediaRoot* root = holdingRoot(roots, pathutil::CleanPath(abs))) {
                ++root->MediaCount;
                root->TotalSize += r.int64(1);
            }
        });
}

// The prefix is compared as a literal, case-sensitive text: LIKE would read
// "_" and "%" in folder names as wildcards and fold the letter case, and so
// rewrite paths that do not begin with the prefix at all. Linux paths are
// case-sensitive: /Media and /media are two folders.
constexpr const char* kMoveMedia =
    "UPDATE media SET path = ?1 || SUBSTR(path, LENGTH(?2) + 1), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
    "WHERE SUBSTR(path, 1, LENGTH(?2)) = ?2 AND deleted_at IS NULL";
// ?1 is the new prefix and ?2 the old one, as in the media statement. Moving "/mnt/a" to "/data"
// turns "/mnt/a/x.mkv" into "/data" plus the text from character 7, "/data/x.mkv".
constexpr const char* kMoveTrash =
    "UPDATE trash SET original_path = ?1 || SUBSTR(original_path, LENGTH(?2) + 1) "
    "WHERE SUBSTR(original_path, 1, LENGTH(?2)) = ?2";

}  // namespace

Result<std::vector<MediaRoot>> ListMediaRoots(db::Database& database, const std::vector<std::string>& configured) {
    std::vector<MediaRoot> roots;
    Status st = database.Query(
        "SELECT id, path, active, online, recursive, watch_mode, last_scan_at FROM media_paths ORDER BY path",
        [&](const db::Row& r) {
            MediaRoot root;
            root.ID = r.int64(0);
            root.Path = r.text(1);
            root.Active = r.int64(2) == 1;
            root.Online = r.int64(3) == 1;
            root.Recursive = r.int64(4) == 1;
            root.WatchMode = r.int64(5) == 1;
            root.LastScanAt = r.optText(6);
            roots.push_back(std::move(root));
        });
    // With no roots nothing could be credited, so the scan of the media table is skipped.
    if (st && !roots.empty()) st = countMedia(database, configured, roots);
    if (!st) return st.error();
    return roots;
}

Result<std::vector<int64_t>> CountUnderRoots(db::Database& database, const std::vector<std::string>& configured) {
    // These roots carry only a path and never touch media_paths. They keep the order of
    // `configured`, so the count at index i belongs to the path at index i.
    std::vector<MediaRoot> roots(configured.size());
    for (size_t i = 0; i < configured.size(); ++i) roots[i].Path = configured[i];
    if (Status st = countMedia(database, configured, roots); !st) return st.error();
    std::vector<int64_t> counts;
    for (const auto& root : roots) counts.push_back(root.MediaCount);
    return counts;
}

Result<AddedRoot> AddMediaRoot(db::DBWriter& writer, const std::string& path) {
    AddedRoot added;
    Status st = writer.WriteTx([&](db::Connection& conn) -> Status {
        auto inserted = conn.Exec("INSERT OR IGNORE INTO media_paths (path) VALUES (?)", path);
        if (!inserted) return inserted.error();
        // An ignored insert changes no row, and its last insert id may then belong to an earlier
        // insert on this connection. The id is therefore kept only when Added is true and looked
        // up by path otherwise.
        added = {inserted->lastInsertId, inserted->changes > 0};
        if (added.Added) return OkStatus();
        auto existing = conn.QueryInt("SELECT id FROM media_paths WHERE path = ?", path);
        if (!existing) return existing.error();
        added.ID = existing->value_or(0);
        return OkStatus();
    });
    if (!st) return st.error();
    return added;
}

Result<std::optional<std::string>> MediaRootPath(db::Database& database, int64_t id) {
    return database.QueryText("SELECT path FROM media_paths WHERE id = ?", id);
}

Status DeleteMediaRoot(db::DBWriter& writer, int64_t id) {
    return writer.WriteTx([&](db::Connection& conn) -> Status {
        // An id without a row deletes nothing and still returns OK.
        auto deleted = conn.Exec("DELETE FROM media_paths WHERE id = ?", id);
        if (!deleted) return deleted.error();
        return OkStatus();
    });
}

Result<MovedPaths> MovePathPrefix(db::DBWriter& writer, const std::string& oldPrefix, const std::string& newPrefix) {
    MovedPaths moved;
    // Both tables move together, so a trash record never points elsewhere
    // than the media it belongs to.
    Status st = writer.WriteTx([&](db::Connection& conn) -> Status {
        // The new prefix is bound first to fit ?1. Both arguments are strings, so swapping them
        // would compile and move paths the wrong way.
        auto media = conn.Exec(kMoveMedia, newPrefix, oldPrefix);
        if (!media) return media.error();
        auto trash = conn.Exec(kMoveTrash, newPrefix, oldPrefix);
        if (!trash) return trash.error();
        moved = {media->changes, trash->changes};
        return OkStatus();
    });
    if (!st) return st.error();
    return moved;
}

}  // namespace mavlet::library
