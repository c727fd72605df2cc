#include "api/maintenance/trash.h"

#include <cerrno>
#include <algorithm>
#include <ctime>
#include <unistd.h>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "library/trash.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/text.h"
#include "platform/utc_text.h"
#include "taskprogress/registry.h"

namespace mavlet::api {
namespace {

constexpr std::time_t kPurgeDelaySeconds = 30 * 24 * 3600;

// The file is kept only for exactly "1".
bool keepFile(const http::Request& req) { return req.query("keep_file") == "1"; }

struct StoredItem {
    std::string path, chiffre;
    bool trashed = false;
};

Result<std::optional<StoredItem>> readItem(Handler& h, int64_t id) {
    std::optional<StoredItem> item;
    Status st = h.db->Query("SELECT path, chiffre, deleted_at FROM media WHERE id = ?",
                            [&](const db::Row& r) { item = StoredItem{r.text(0), r.text(1), !r.isNull(2)}; }, id);
    if (!st) return st.error();
    return item;
}

// Removes a media file, overwritten first where that is safe (a plain file
// with no other name), else by a plain unlink. A file already gone counts as
// removed; a stored path that resolves to no absolute path names nothing.
// The name is removed in its folder's real place and only under the media
// roots (a link goes as a link, its target stays).
Status removeMediaFile(Handler& h, const std::string& stored) {
    const std::string named = h.resolvePath(stored);
    if (!pathutil::IsAbsolute(named)) return OkStatus();
    const size_t slash = named.find_last_of('/');
    auto folder = h.sidecarFile(slash == 0 ? "/" : named.substr(0, slash));
    if (!folder) return folder.error().code == ENOENT ? OkStatus() : Status(folder.error());
    const std::string path = pathutil::JoinPath(*folder, named.substr(slash + 1));
    Status secure = pathutil::SecureDelete(path);
    if (secure || secure.error().isNotFound()) return OkStatus();
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return OkStatus();
    const int err = errno;
    return Error("remove " + path + ": " + errnoText(err), err);
}

// The thumbnail of an item that goes for good; one that stays is removed by
// the clean-up of files that belong to no item.
void removeThumbnail(Handler& h, int64_t id) {
    (void)platform::RemoveFile(h.cfg->DataDir + "/thumbs/" + std::to_string(id) + ".jpg");
}

// Removes the item's rows for good in one write transaction.
Status deleteItemRows(Handler& h, int64_t id, const StoredItem& item, bool fileKept) {
    return h.writer.WriteTx([&](db::Connection& c) {
        return library::DeleteItemRows(c, {id, item.path, item.chiffre, fileKept});
    });
}

}  // namespace

TrashTimes trashTimesNow() {
    const std::time_t now = std::time(nullptr);
    return {platform::UTCText(now), platform::UTCText(now + kPurgeDelaySeconds)};
}

void TrashMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto path = h.db->QueryText("SELECT path FROM media WHERE id = ?", *id);
    if (!path) return w.error(500, path.error().message);
    if (!*path) return w.error(404, "not found");
    const TrashTimes times = trashTimesNow();
    const std::string stored = path->value_or("");
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        if (auto r = c.Exec("UPDATE media SET deleted_at = ? WHERE id = ?", times.trashedAt, *id); !r) return r.error();
        if (auto r = c.Exec("INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) VALUES (?, ?, ?)",
                            *id, stored, times.purgeAt);
            !r) {
            return r.error();
        }
        auto logged = c.Exec("INSERT INTO action_log (action, object_type, object_id, old_value) "
                             "VALUES ('trash', 'media', ?, ?)",
                             *id, stored);
        return logged ? OkStatus() : Status(logged.error());
    });
    if (!st) return w.error(500, st.error().message);
    replyStatus(w, "trashed");
}

void RestoreMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Both or neither: a live item keeping its trash row would lose its file
    // at the next emptying.
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        if (auto r = c.Exec("UPDATE media SET deleted_at = NULL WHERE id = ?", *id); !r) return r.error();
        auto r = c.Exec("DELETE FROM trash WHERE media_id = ?", *id);
        return r ? OkStatus() : Status(r.error());
    });
    if (!st) return w.error(500, st.error().message);
    replyStatus(w, "restored");
}

void PermanentDeleteMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto item = readItem(h, *id);
    if (!item) return w.error(500, item.error().message);
    if (!*item) return w.error(404, "media not found");
    if ((*item)->path.empty()) return w.error(400, "media has no path");
    const bool keep = keepFile(req);
    if (!keep) {
        if (Status st = removeMediaFile(h, (*item)->path); !st) return w.error(500, st.error().message);
    }
    removeThumbnail(h, *id);
    Status st = deleteItemRows(h, *id, **item, keep);
    if (!st) return w.error(500, st.error().message);
    replyStatus(w, "permanently_deleted");
}

void RemoveEntry(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto item = readItem(h, *id);
    if (!item) return w.error(500, item.error().message);
    if (!*item) return w.error(404, "not found");
    // One transaction: a media row gone without its ignored path would be
    // imported again by the next scan.
    Status st = deleteItemRows(h, *id, **item, true);
    if (!st) return w.error(500, st.error().message);
    removeThumbnail(h, *id);
    replyStatus(w, "entry_removed");
}

void ListTrash(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json out = ordered_json::array();
    Status st = h.db->Query(
        "SELECT m.id, m.chiffre, m.original_name, m.display_title, m.media_type, m.path, m.file_size, m.thumb_path, "
        "t.deleted_at, t.auto_purge_at, t.original_path FROM media m JOIN ( SELECT media_id, MAX(deleted_at) AS "
        "deleted_at, auto_purge_at, original_path FROM trash GROUP BY media_id ) t ON t.media_id = m.id "
        "ORDER BY t.deleted_at DESC",
        [&](const db::Row& r) {
            if (r.isNull(6) || r.isNull(9)) return;
            ordered_json item;
            item["id"] = r.int64(0);
            item["chiffre"] = r.text(1);
            item["original_name"] = r.text(2);
            item["display_title"] = textOrNull(r, 3);
            item["media_type"] = r.text(4);
            item["path"] = r.text(5);
            item["file_size"] = r.int64(6);
            item["thumb_path"] = textOrNull(r, 7);
            item["deleted_at"] = r.text(8);
            item["auto_purge_at"] = r.text(9);
            item["original_path"] = r.text(10);
            out.push_back(std::move(item));
        });
    if (!st) return w.error(500, st.error().message);
    writeJSON(w, out);
}

namespace {

constexpr const char* kEmptyTaskID = "trash_empty";

// What one batch of the emptying came to.
struct BatchOutcome {
    int64_t deleted = 0, failed = 0;
};

// Removes the files of the batch's trashed items (on several threads: each
// removal waits for its overwrite to reach the disk) and their thumbnails.
// The items whose file is gone or kept go on to the row removal.
std::vector<library::RemovedItem> removeBatchFiles(Handler& h, const std::vector<library::TrashEntry>& entries,
                                                   bool keep, int64_t& failed) {
    std::vector<char> removed(entries.size(), 0);
    platform::ParallelFor(entries.size(), platform::BatchWorkers(0), [&](size_t i) {
        const auto& e = entries[i];
        if (!e.Trashed) return;
        if (!keep && !e.Path.empty()) {
            if (Status st = removeMediaFile(h, e.Path); !st) {
                LOGF("Empty trash: media %lld kept: %s", static_cast<long long>(e.ID), st.error().message.c_str());
                return;
            }
        }
        removeThumbnail(h, e.ID);
        removed[i] = 1;
    });
    std::vector<library::RemovedItem> items;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (removed[i]) items.push_back({e.ID, e.Path, e.Chiffre, keep});
        else if (e.Trashed) ++failed;
    }
    return items;
}

// One batch: files first, then the rows in one write transaction, so that a
// stop between the two leaves the items in the trash with their files gone
// (the next emptying takes them), never rows gone with their files still on
// disk and unknown to the scanner. Should the batch's transaction fail, its
// items are tried one by one, so one bad row keeps only itself.
BatchOutcome emptyBatch(Handler& h, const std::vector<int64_t>& ids, bool keep) {
    BatchOutcome out;
    auto entries = library::ReadTrashEntries(*h.db, ids);
    if (!entries) {
        LOGF("Empty trash: %zu items not read: %s", ids.size(), entries.error().message.c_str());
        out.failed = static_cast<int64_t>(ids.size());
        return out;
    }
    // A row of an item that is gone or live again is just dropped: only
    // items really in the trash lose their file.
    std::vector<int64_t> stale;
    for (const auto& e : *entries) {
        if (!e.Trashed) stale.push_back(e.ID);
    }
    const std::vector<library::RemovedItem> items = removeBatchFiles(h, *entries, keep, out.failed);
    Status st = h.writer.WriteTx([&](db::Connection& c) { return library::DeleteItemsRows(c, items, stale); });
    if (st) {
        out.deleted = static_cast<int64_t>(items.size());
        return out;
    }
    LOGF("Empty trash: batch of %zu items retried one by one: %s", ids.size(), st.error().message.c_str());
    for (int64_t id : stale) {
        Status dropped = h.writer.WriteTx([&](db::Connection& c) { return library::DeleteItemsRows(c, {}, {id}); });
        if (!dropped) {
            LOGF("Empty trash: stale row of media %lld kept: %s", static_cast<long long>(id),
                 dropped.error().message.c_str());
            ++out.failed;
        }
    }
    for (const auto& item : items) {
        Status one = h.writer.WriteTx([&](db::Connection& c) { return library::DeleteItemRows(c, item); });
        if (one) ++out.deleted;
        else ++out.failed;
    }
    return out;
}

}  // namespace

void EmptyTrash(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    Status listed = h.db->Query("SELECT media_id FROM trash", [&](const db::Row& r) { ids.push_back(r.int64(0)); });
    if (!listed) return w.error(500, listed.error().message);
    const bool keep = keepFile(req);
    auto& tasks = h.tasks;
    tasks.Start(kEmptyTaskID, "trash", "Emptying Trash", static_cast<int64_t>(ids.size()));
    int64_t deleted = 0, failed = 0;
    for (size_t from = 0; from < ids.size(); from += library::kEmptyBatch) {
        const size_t to = std::min(ids.size(), from + library::kEmptyBatch);
        const BatchOutcome batch = emptyBatch(h, std::vector<int64_t>(ids.begin() + from, ids.begin() + to), keep);
        deleted += batch.deleted;
        failed += batch.failed;
        tasks.Update(kEmptyTaskID, static_cast<int64_t>(to));
    }
    tasks.Finish(kEmptyTaskID);
    json reply = {{"deleted", deleted}};
    if (failed > 0) reply["failed"] = failed;
    writeJSON(w, reply);
}

}  // namespace mavlet::api
