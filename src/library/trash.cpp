#include "library/trash.h"

#include <algorithm>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "applog/applog.h"
#include "db/writer.h"
#include "library/bulk.h"
#include "pathutil/pathutil.h"
#include "platform/crash_point.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::library {
namespace {

// Puts the paths of the media rows matching `condition` into ignored_paths
// and deletes those rows. `condition` is a literal of this file.
template <typename... A>
Result<int64_t> forgetMediaRows(db::Connection& conn, const std::string& condition, A&&... args) {
    auto ignored = conn.Exec(
        "INSERT OR IGNORE INTO ignored_paths (path, reason) SELECT path, 'trash_purged' FROM media WHERE " + condition,
        args...);
    if (!ignored) return ignored.error();
    auto deleted = conn.Exec("DELETE FROM media WHERE " + condition, args...);
    if (!deleted) return deleted.error();
    return deleted->changes;
}

Result<int64_t> purgePastPurgeTime(db::Database& database) {
    int64_t purged = 0;
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        auto expired = conn.Exec(
            "DELETE FROM trash WHERE auto_purge_at IS NOT NULL AND "
            "auto_purge_at < strftime('%Y-%m-%dT%H:%M:%SZ','now')");
        if (!expired) return expired.error();
        purged = expired->changes;
        if (purged == 0) return OkStatus();
        auto rows = forgetMediaRows(conn, "deleted_at IS NOT NULL AND id NOT IN (SELECT media_id FROM trash)");
        if (!rows) return rows.error();
        return OkStatus();
    });
    if (!st) return st.error();
    return purged;
}

// Up to one batch of media rows trashed before the cut-off.
Result<int64_t> purgeTrashedBatch(db::Database& database, const std::string& cutoff) {
    int64_t purged = 0;
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        // Trash times are written as "...T...Z": compared as instants, not texts.
        std::vector<int64_t> ids;
        Status found = conn.Query(
            "SELECT id FROM media WHERE deleted_at IS NOT NULL AND julianday(deleted_at) < julianday('now', ?) "
            "ORDER BY id LIMIT ?",
            [&](const db::Row& r) { ids.push_back(r.int64(0)); }, cutoff, kPurgeBatch);
        if (!found) return found;
        for (int64_t id : ids) {
            auto deleted = forgetMediaRows(conn, "id = ?", id);
            if (!deleted) return deleted.error();
            purged += *deleted;
        }
        return OkStatus();
    });
    if (!st) return st.error();
    return purged;
}

Result<int64_t> purgeTrashedDaysAgo(db::Database& database, int64_t days, const std::stop_token& stop) {
    const std::string cutoff = strprintf("-%lld days", static_cast<long long>(days));
    int64_t purged = 0;
    while (!stop.stop_requested()) {
        auto batch = purgeTrashedBatch(database, cutoff);
        if (!batch) break;  // the rest waits for the next start
        purged += *batch;
        if (*batch < kPurgeBatch) break;
    }
    return purged;
}

}  // namespace

Result<int64_t> PurgeExpiredTrash(db::Database& database, PurgeRule rule, int64_t days, const std::stop_token& stop) {
    switch (rule) {
        case PurgeRule::PurgeTimePassed:
            return purgePastPurgeTime(database);
        case PurgeRule::TrashedDaysAgo:
            return purgeTrashedDaysAgo(database, days, stop);
    }
    return 0;
}

Status MoveToTrash(db::Connection& c, int64_t id, const std::string& storedPath, const TrashStamp& stamp) {
    if (auto r = c.Exec("UPDATE media SET deleted_at = ? WHERE id = ?", stamp.TrashedAt, id); !r) return r.error();
    if (auto r = c.Exec("INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) VALUES (?, ?, ?)", id,
                        storedPath, stamp.PurgeAt);
        !r) {
        return r.error();
    }
    auto logged = c.Exec(
        "INSERT INTO action_log (action, object_type, object_id, old_value) "
        "VALUES ('trash', 'media', ?, ?)",
        id, storedPath);
    return logged ? OkStatus() : Status(logged.error());
}

Status MoveManyToTrash(db::Connection& c, const std::vector<int64_t>& ids, const TrashStamp& stamp,
                       std::optional<int64_t> bulkMark) {
    const std::string list = db::IDArray(ids);
    if (auto r = c.Exec("UPDATE media SET deleted_at = ?2, deleted_at_bulk = ?3 WHERE id IN (SELECT value FROM "
                        "json_each(?1))",
                        list, stamp.TrashedAt, bulkMark);
        !r) {
        return r.error();
    }
    auto rows = c.Exec(
        "INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) SELECT m.id, m.path, ?2 "
        "FROM json_each(?1) j JOIN media m ON m.id = j.value ORDER BY j.key",
        list, stamp.PurgeAt);
    return rows ? OkStatus() : Status(rows.error());
}

Status RefuseItemsBeingEmptied(db::Connection& c, const std::string& ids) {
    auto emptied = c.QueryText(
        "SELECT m.path FROM json_each(?1) j JOIN trash_emptying e ON e.media_id = j.value "
        "JOIN media m ON m.id = e.media_id LIMIT 1",
        ids);
    if (!emptied) return emptied.error();
    if (*emptied) return Error("file is being removed for good: " + **emptied, kRestoreRefused);
    return OkStatus();
}

Status RestoreFromTrash(db::Connection& c, int64_t id) { return RestoreManyFromTrash(c, {id}); }

Status RestoreManyFromTrash(db::Connection& c, const std::vector<int64_t>& ids, std::optional<int64_t> bulkMark) {
    const std::string list = db::IDArray(ids);
    if (Status st = RefuseItemsBeingEmptied(c, list); !st) return st;
    if (auto r = c.Exec("UPDATE media SET deleted_at = NULL, deleted_at_bulk = ?2 WHERE id IN (SELECT value FROM "
                        "json_each(?1)) AND +deleted_at IS NOT NULL",
                        list, bulkMark);
        !r) {
        return r.error();
    }
    auto r = c.Exec("DELETE FROM trash WHERE media_id IN (SELECT value FROM json_each(?1))", list);
    return r ? OkStatus() : Status(r.error());
}

Result<std::vector<std::string>> MissingTrashedFiles(db::Database& database, const std::vector<int64_t>& ids,
                                                     const std::vector<std::string>& roots) {
    std::vector<std::string> stored;
    Status st = database.Query(
        "SELECT m.path FROM json_each(?) j JOIN media m ON m.id = j.value WHERE m.deleted_at IS NOT NULL "
        "ORDER BY j.key",
        [&](const db::Row& r) { stored.push_back(r.text(0)); }, db::IDArray(ids));
    if (!st) return st.error();
    std::vector<std::string> missing;
    for (const auto& path : stored) {
        if (pathutil::MediaFileGone(path, roots)) missing.push_back(pathutil::ToAbsolute(path, roots));
    }
    return missing;
}

Result<std::vector<TrashListing>> ListTrashItems(db::Database& database) {
    std::vector<TrashListing> out;
    Status st = database.Query(
        "SELECT m.id, m.chiffre, m.original_name, m.display_title, m.media_type, m.path, m.file_size, m.thumb_path, "
        "t.deleted_at, t.auto_purge_at, t.original_path FROM media m JOIN ( SELECT media_id, MAX(deleted_at) AS "
        "deleted_at, auto_purge_at, original_path FROM trash GROUP BY media_id ) t ON t.media_id = m.id "
        "ORDER BY t.deleted_at DESC",
        [&](const db::Row& r) {
            if (r.isNull(6) || r.isNull(9)) return;
            out.push_back(TrashListing{
                .ID = r.int64(0),
                .Chiffre = r.text(1),
                .OriginalName = r.text(2),
                .DisplayTitle = r.optText(3),
                .MediaType = r.text(4),
                .Path = r.text(5),
                .FileSize = r.int64(6),
                .ThumbPath = r.optText(7),
                .DeletedAt = r.text(8),
                .AutoPurgeAt = r.text(9),
                .OriginalPath = r.text(10),
            });
        });
    if (!st) return st.error();
    return out;
}

Result<std::vector<int64_t>> TrashedIDs(db::Database& database) {
    std::vector<int64_t> ids;
    Status st = database.Query("SELECT media_id FROM trash", [&](const db::Row& r) { ids.push_back(r.int64(0)); });
    if (!st) return st.error();
    return ids;
}

namespace {

// The removal of a set of items, each statement over the whole set (the ids
// as a JSON array): the kept files' stored paths into ignored_paths in the
// items' order, the chiffres released, then the links, trash rows and rows.
constexpr const char* kIgnoreKeptPaths =
    "INSERT OR IGNORE INTO ignored_paths (path, reason) SELECT m.path, 'user_removed' FROM json_each(?) j "
    "JOIN media m ON m.id = j.value WHERE m.path <> '' ORDER BY j.key";
constexpr const char* kReleaseChiffres =
    "UPDATE chiffre_registry SET released_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
    "WHERE chiffre IN (SELECT chiffre FROM media WHERE id IN (SELECT value FROM json_each(?)))";
constexpr const char* kDeleteByIDs[] = {
    "DELETE FROM media_tags WHERE media_id IN (SELECT value FROM json_each(?))",
    "DELETE FROM media_persons WHERE media_id IN (SELECT value FROM json_each(?))",
    "DELETE FROM markers WHERE media_id IN (SELECT value FROM json_each(?))",
    "DELETE FROM trash WHERE media_id IN (SELECT value FROM json_each(?))",
    "DELETE FROM trash_emptying WHERE media_id IN (SELECT value FROM json_each(?))",
    "DELETE FROM media WHERE id IN (SELECT value FROM json_each(?))",
};
constexpr const char* kDeleteTrashRows = "DELETE FROM trash WHERE media_id IN (SELECT value FROM json_each(?))";
constexpr const char* kForgetEmptying = "DELETE FROM trash_emptying WHERE media_id IN (SELECT value FROM json_each(?))";

// The items of `ids` no longer recorded as being emptied.
Status forgetEmptying(db::Connection& c, const std::vector<int64_t>& ids) {
    if (ids.empty()) return OkStatus();
    auto r = c.Exec(kForgetEmptying, db::IDArray(ids));
    return r ? OkStatus() : Status(r.error());
}

Status removeItems(db::Connection& c, const std::vector<RemovedItem>& items) {
    if (items.empty()) return OkStatus();
    std::vector<int64_t> all, kept;
    all.reserve(items.size());
    for (const auto& item : items) {
        all.push_back(item.ID);
        if (item.FileKept && !item.Path.empty()) kept.push_back(item.ID);
    }
    const std::string allIDs = db::IDArray(all);
    if (!kept.empty()) {
        if (auto r = c.Exec(kIgnoreKeptPaths, db::IDArray(kept)); !r) return r.error();
    }
    if (auto r = c.Exec(kReleaseChiffres, allIDs); !r) return r.error();
    for (const char* sql : kDeleteByIDs) {
        if (auto r = c.Exec(sql, allIDs); !r) return r.error();
    }
    return OkStatus();
}

}  // namespace

Status DeleteItemRows(db::Connection& c, const RemovedItem& item) { return removeItems(c, {item}); }

Status DeleteItemsRows(db::Connection& c, const std::vector<RemovedItem>& items, const std::vector<int64_t>& stale) {
    if (!stale.empty()) {
        if (auto r = c.Exec(kDeleteTrashRows, db::IDArray(stale)); !r) return r.error();
        if (Status st = forgetEmptying(c, stale); !st) return st;
    }
    return removeItems(c, items);
}

Result<std::vector<TrashEntry>> ReadTrashEntries(db::Database& database, const std::vector<int64_t>& ids) {
    std::vector<TrashEntry> out;
    out.reserve(ids.size());
    for (int64_t id : ids) out.push_back(TrashEntry{.ID = id});
    if (ids.empty()) return out;
    // One read for the whole set; j.key is the id's place in `ids`.
    Status st = database.Query(
        "SELECT j.key, m.path, m.chiffre, m.deleted_at FROM json_each(?) j JOIN media m ON m.id = j.value",
        [&](const db::Row& r) {
            const int64_t at = r.int64(0);
            if (at < 0 || static_cast<size_t>(at) >= out.size()) return;
            TrashEntry& entry = out[static_cast<size_t>(at)];
            entry.Path = r.text(1);
            entry.Chiffre = r.text(2);
            entry.Trashed = !r.isNull(3);
        },
        db::IDArray(ids));
    if (!st) return st.error();
    return out;
}

Result<std::optional<TrashEntry>> ReadTrashEntry(db::Database& database, int64_t id) {
    std::optional<TrashEntry> entry;
    Status st = database.Query(
        "SELECT path, chiffre, deleted_at FROM media WHERE id = ?",
        [&](const db::Row& r) {
            entry = TrashEntry{id, r.text(0), r.text(1), !r.isNull(2)};
        },
        id);
    if (!st) return st.error();
    return entry;
}

namespace {

// The batch's items removed in the caller's transaction, and the trash rows
// of `stale` ids dropped; only items still in the trash go: one that came
// back to the library meanwhile keeps its row and loses its trash row (a live
// item keeping it would be emptied again) and its record. The items removed.
Result<int64_t> removeStillTrashed(db::Connection& c, const std::vector<RemovedItem>& items,
                                   const std::vector<int64_t>& stale, int64_t& cameBack) {
    std::vector<int64_t> all;
    for (const auto& item : items) all.push_back(item.ID);
    std::vector<int64_t> live;
    Status found = c.Query(
        "SELECT m.id FROM json_each(?) j JOIN media m ON m.id = j.value WHERE m.deleted_at IS NULL",
        [&](const db::Row& r) { live.push_back(r.int64(0)); }, db::IDArray(all));
    if (!found) return found.error();
    std::vector<RemovedItem> trashed;
    for (const auto& item : items) {
        if (std::find(live.begin(), live.end(), item.ID) == live.end()) trashed.push_back(item);
    }
    for (int64_t id : live) {
        LOGF("WARNING: Empty trash: media %lld came back to the library while its files were removed",
             static_cast<long long>(id));
    }
    std::vector<int64_t> dropped = stale;
    dropped.insert(dropped.end(), live.begin(), live.end());
    if (Status st = DeleteItemsRows(c, trashed, dropped); !st) return st.error();
    cameBack = static_cast<int64_t>(live.size());
    return static_cast<int64_t>(trashed.size());
}

// Should a batch's transaction fail, its items are tried one by one, so one
// bad row keeps only itself.
void retryOneByOne(db::DBWriter& writer, const std::vector<RemovedItem>& items, const std::vector<int64_t>& stale,
                   EmptyOutcome& out) {
    for (int64_t id : stale) {
        Status dropped = writer.WriteTx([&](db::Connection& c) { return DeleteItemsRows(c, {}, {id}); });
        if (!dropped) {
            LOGF("Empty trash: stale row of media %lld kept: %s", static_cast<long long>(id),
                 dropped.error().message.c_str());
            ++out.Failed;
        }
    }
    for (const auto& item : items) {
        int64_t removed = 0, cameBack = 0;
        Status one = writer.WriteTx([&](db::Connection& c) -> Status {
            auto r = removeStillTrashed(c, {item}, {}, cameBack);
            if (!r) return r.error();
            removed = *r;
            return OkStatus();
        });
        if (one && removed > 0)
            ++out.Deleted;
        else
            ++out.Failed;
    }
}

// A batch whose files have gone: the rows it still has to remove.
struct FilesDone {
    std::vector<RemovedItem> items;
    std::vector<int64_t> stale;
    std::vector<int64_t> kept;  // items whose files stayed: they stay in the trash
    size_t size = 0;
    EmptyOutcome out;
};

// Hands the trashed entries' files to the removal in one call (the files
// of a batch are flushed together); the items whose files are gone or kept
// go on to the row removal, the others stay in the trash and count as failed.
void removeBatchFiles(const std::vector<TrashEntry>& entries, const EmptyTrashRun& run, FilesDone& done) {
    std::vector<TrashEntry> trashed;
    for (const auto& e : entries) {
        if (e.Trashed) trashed.push_back(e);
    }
    std::vector<Status> removed = run.RemoveFiles(trashed);
    for (size_t i = 0; i < trashed.size(); ++i) {
        const auto& e = trashed[i];
        if (i < removed.size() && removed[i]) {
            done.items.push_back({e.ID, e.Path, e.Chiffre, run.KeepFiles});
            continue;
        }
        LOGF("Empty trash: media %lld kept: %s", static_cast<long long>(e.ID),
             i < removed.size() ? removed[i].error().message.c_str() : "its files were not removed");
        done.kept.push_back(e.ID);
        ++done.out.Failed;
    }
}

// Records the batch's trashed items as being emptied and reads their
// entries, in one write transaction: an item restored before stays out, a
// restore after is refused, and a kill from now on leaves the start a record
// of which items to finish. An item that a kept batch of a bulk edit names is
// not taken (Held): putting that edit back may bring it back. A record of an
// item that is live (or gone) is not followed: such an entry is stale.
Result<std::vector<TrashEntry>> recordEmptying(db::DBWriter& writer, const std::vector<int64_t>& ids, bool keepFiles) {
    std::vector<TrashEntry> out;
    const std::string list = db::IDArray(ids);
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        out.clear();
        for (int64_t id : ids) out.push_back(TrashEntry{.ID = id});
        auto recorded = c.Exec(std::string("INSERT OR REPLACE INTO trash_emptying (media_id, keep_file) SELECT m.id, "
                                           "?2 FROM json_each(?1) j JOIN media m ON m.id = j.value "
                                           "WHERE m.deleted_at IS NOT NULL AND m.id NOT IN (") +
                                   kItemsInKeptBulkBatches + ")",
                               list, keepFiles);
        if (!recorded) return recorded.error();
        // j.key is the id's place in `ids`.
        return c.Query(
            "SELECT j.key, m.path, m.chiffre, m.deleted_at IS NOT NULL AND e.media_id IS NOT NULL, "
            "m.deleted_at IS NOT NULL AND e.media_id IS NULL FROM json_each(?1) j "
            "JOIN media m ON m.id = j.value LEFT JOIN trash_emptying e ON e.media_id = m.id",
            [&](const db::Row& r) {
                const int64_t at = r.int64(0);
                if (at < 0 || static_cast<size_t>(at) >= out.size()) return;
                out[static_cast<size_t>(at)] = TrashEntry{.ID = out[static_cast<size_t>(at)].ID,
                                                          .Path = r.text(1),
                                                          .Chiffre = r.text(2),
                                                          .Trashed = r.int64(3) != 0,
                                                          .Held = r.int64(4) != 0};
            },
            list);
    });
    if (!st) return st.error();
    platform::CrashPoint("trash-empty:recorded");
    return out;
}

// The first half of a batch: its items recorded, then its trashed items'
// files removed. A row of an item that is gone or live again is just
// dropped: only items really in the trash lose their file.
FilesDone removeFilesOf(db::DBWriter& writer, const std::vector<int64_t>& ids, const EmptyTrashRun& run) {
    FilesDone done{.size = ids.size()};
    auto entries = recordEmptying(writer, ids, run.KeepFiles);
    if (!entries) {
        LOGF("Empty trash: %zu items not read: %s", ids.size(), entries.error().message.c_str());
        done.out.Failed = static_cast<int64_t>(ids.size());
        return done;
    }
    size_t held = 0;
    for (const auto& e : *entries) {
        if (e.Held)
            ++held;
        else if (!e.Trashed)
            done.stale.push_back(e.ID);
    }
    if (held > 0) LOGF("Empty trash: %zu items left in the trash: a bulk edit under way holds them", held);
    removeBatchFiles(*entries, run, done);
    platform::CrashPoint("trash-empty:files-removed");
    return done;
}

// The second half: the batch's rows in one write transaction.
EmptyOutcome removeRowsOf(db::DBWriter& writer, const FilesDone& done) {
    EmptyOutcome out = done.out;
    if (done.items.empty() && done.stale.empty() && done.kept.empty()) return out;
    int64_t removed = 0, cameBack = 0;
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        if (Status st = forgetEmptying(c, done.kept); !st) return st;
        auto r = removeStillTrashed(c, done.items, done.stale, cameBack);
        if (!r) return r.error();
        removed = *r;
        return OkStatus();
    });
    if (st) {
        out.Deleted += removed;
        out.Failed += cameBack;
        return out;
    }
    LOGF("Empty trash: batch of %zu items retried one by one: %s", done.size, st.error().message.c_str());
    (void)writer.WriteTx([&](db::Connection& c) { return forgetEmptying(c, done.kept); });  // a record left is
    // finished by the next start, which only retries these items' files
    retryOneByOne(writer, done.items, done.stale, out);
    return out;
}

// The rows of one batch removed on a thread of their own, or here when no
// thread can be started.
std::future<EmptyOutcome> removeRowsBeside(db::DBWriter& writer, FilesDone done) {
    auto task = std::make_shared<FilesDone>(std::move(done));
    try {
        return std::async(std::launch::async, [&writer, task] { return removeRowsOf(writer, *task); });
    } catch (const std::system_error&) {
        std::promise<EmptyOutcome> now;
        now.set_value(removeRowsOf(writer, *task));
        return now.get_future();
    }
}

// Where a stored media path's file is removed: its name in its folder's
// real place and only under the media roots (a link goes as a link, its
// target stays). Empty when it names nothing: a stored path that resolves to
// no absolute path, or a folder already gone.
Result<std::string> removalTarget(const std::string& stored, const std::vector<std::string>& roots) {
    const std::string named = pathutil::ToAbsolute(stored, roots);
    if (!pathutil::IsAbsolute(named)) return std::string();
    const size_t slash = named.find_last_of('/');
    auto folder = pathutil::RealPathUnderRoots(slash == 0 ? "/" : named.substr(0, slash), roots);
    if (!folder) return folder.error().code == ENOENT ? Result<std::string>(std::string()) : folder.error();
    return pathutil::JoinPath(*folder, named.substr(slash + 1));
}

// A file that is not there counts as removed only when every media root it
// may lie under is there: one whose drive is away may bring it back, and its
// item with it.
Status goneUnlessOffline(const std::string& stored, const std::vector<std::string>& roots) {
    auto root = pathutil::OfflineRoot(stored, roots);
    if (!root) return OkStatus();
    return Error("file not reached: its media root is offline: " + *root, ENOMEDIUM);
}

// A file the overwrite refused (not a plain file with one name) goes by a
// plain unlink; one already gone counts as removed (see goneUnlessOffline).
Status unlinkUnlessRemoved(const Status& secure, const std::string& path, const std::string& stored,
                           const std::vector<std::string>& roots) {
    if (secure) return OkStatus();
    if (secure.error().isNotFound()) return goneUnlessOffline(stored, roots);
    if (::unlink(path.c_str()) == 0) return OkStatus();
    const int err = errno;
    if (err == ENOENT) return goneUnlessOffline(stored, roots);
    return Error("remove " + path + ": " + errnoText(err), err);
}

}  // namespace

Status RemoveMediaFile(const std::string& stored, const std::vector<std::string>& roots) {
    auto path = removalTarget(stored, roots);
    if (!path) return path.error();
    if (path->empty()) return goneUnlessOffline(stored, roots);
    return unlinkUnlessRemoved(pathutil::SecureDelete(*path), *path, stored, roots);
}

void RemoveThumbnail(const std::string& dataDir, int64_t id) {
    // One left behind is removed by the clean-up of files that belong to no item.
    (void)platform::RemoveFile(dataDir + "/thumbs/" + std::to_string(id) + ".jpg");
}

std::vector<Status> RemoveTrashedFiles(const std::vector<TrashEntry>& entries, bool keepFiles,
                                       const std::vector<std::string>& roots, const std::string& dataDir) {
    std::vector<Status> out(entries.size(), OkStatus());
    std::vector<std::string> paths;
    std::vector<size_t> owner;  // the entry of each path
    for (size_t i = 0; i < entries.size() && !keepFiles; ++i) {
        if (entries[i].Path.empty()) continue;
        auto path = removalTarget(entries[i].Path, roots);
        if (!path) {
            out[i] = path.error();
        } else if (path->empty()) {
            out[i] = goneUnlessOffline(entries[i].Path, roots);
        } else {
            paths.push_back(*path);
            owner.push_back(i);
        }
    }
    const std::vector<Status> secure = pathutil::SecureDeleteAll(paths);
    for (size_t k = 0; k < paths.size(); ++k) {
        out[owner[k]] = unlinkUnlessRemoved(secure[k], paths[k], entries[owner[k]].Path, roots);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (out[i]) RemoveThumbnail(dataDir, entries[i].ID);
    }
    return out;
}

// Each batch goes files first, then its rows in one write transaction. A
// kill between the two leaves the items recorded as being emptied, and the
// next start finishes them; the other order would leave files whose rows are
// gone, unknown to the trash and imported again by the next scan. While one
// batch's rows are removed, the next batch's files go: they are other items,
// so the order holds for each item.
EmptyOutcome EmptyTrash(db::DBWriter& writer, const std::vector<int64_t>& ids, const EmptyTrashRun& run) {
    EmptyOutcome total;
    std::future<EmptyOutcome> rows;
    size_t rowsUpTo = 0;
    auto collect = [&] {
        if (!rows.valid()) return;
        const EmptyOutcome batch = rows.get();
        total.Deleted += batch.Deleted;
        total.Failed += batch.Failed;
        if (run.Progress) run.Progress(static_cast<int64_t>(rowsUpTo));
    };
    for (size_t from = 0; from < ids.size(); from += kEmptyBatch) {
        if (from > 0 && run.Stop.stop_requested()) {
            total.Stopped = true;
            break;
        }
        const size_t to = std::min(ids.size(), from + kEmptyBatch);
        FilesDone files = removeFilesOf(writer, std::vector<int64_t>(ids.begin() + from, ids.begin() + to), run);
        collect();
        rows = removeRowsBeside(writer, std::move(files));
        rowsUpTo = to;
    }
    collect();
    return total;
}

int64_t FinishInterruptedEmptying(db::Database& database, const std::vector<std::string>& roots,
                                  const std::string& dataDir) {
    std::vector<int64_t> byKeep[2];
    Status listed = database.Query("SELECT media_id, keep_file FROM trash_emptying",
                                   [&](const db::Row& r) { byKeep[r.int64(1) != 0 ? 1 : 0].push_back(r.int64(0)); });
    if (!listed) {
        LOGF("WARNING: interrupted emptying of the trash not checked: %s", listed.error().message.c_str());
        return 0;
    }
    int64_t removed = 0;
    for (bool keep : {false, true}) {
        if (byKeep[keep].empty()) continue;
        const EmptyOutcome done =
            EmptyTrash(database.Writer(), byKeep[keep],
                       {.KeepFiles = keep, .RemoveFiles = [&](const std::vector<TrashEntry>& batch) {
                            return RemoveTrashedFiles(batch, keep, roots, dataDir);
                        }});
        removed += done.Deleted;
    }
    if (removed > 0) LOGF("Finished emptying the trash: %lld items removed for good", static_cast<long long>(removed));
    return removed;
}

}  // namespace mavlet::library
