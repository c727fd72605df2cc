#include "api/maintenance/trash.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "library/trash.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/utc_text.h"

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

void EmptyTrash(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    Status listed = h.db->Query("SELECT media_id FROM trash", [&](const db::Row& r) { ids.push_back(r.int64(0)); });
    if (!listed) return w.error(500, listed.error().message);
    const bool keep = keepFile(req);
    int64_t deleted = 0, failed = 0;
    for (int64_t id : ids) {
        auto item = readItem(h, id);
        if (!item) {
            ++failed;
            continue;
        }
        // A row of an item that is gone or live again is just dropped: only
        // items really in the trash lose their file.
        if (!*item || !(*item)->trashed) {
            if (auto dropped = h.db->Exec("DELETE FROM trash WHERE media_id = ?", id); !dropped) {
                LOGF("Empty trash: stale row of media %lld kept: %s", static_cast<long long>(id),
                     dropped.error().message.c_str());
                ++failed;
            }
            continue;
        }
        if (!keep && !(*item)->path.empty()) {
            if (Status st = removeMediaFile(h, (*item)->path); !st) {
                LOGF("Empty trash: media %lld kept: %s", static_cast<long long>(id), st.error().message.c_str());
                ++failed;
                continue;
            }
        }
        removeThumbnail(h, id);
        Status st = deleteItemRows(h, id, **item, keep);
        if (st) {
            ++deleted;
        } else {
            ++failed;
        }
    }
    json reply = {{"deleted", deleted}};
    if (failed > 0) reply["failed"] = failed;
    writeJSON(w, reply);
}

}  // namespace mavlet::api
