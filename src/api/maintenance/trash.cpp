#include "api/maintenance/trash.h"

#include <cerrno>
#include <algorithm>
#include <ctime>
#include <unistd.h>

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "library/trash.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/utc_text.h"
#include "taskprogress/registry.h"

namespace mavlet::api {
namespace {

constexpr std::time_t kPurgeDelaySeconds = 30 * 24 * 3600;
constexpr const char* kEmptyTaskID = "trash_empty";

// The file is kept only for exactly "1".
bool keepFile(const http::Request& req) { return req.query("keep_file") == "1"; }

// Where a stored media path's file is removed: its name in its folder's
// real place and only under the media roots (a link goes as a link, its
// target stays). Empty when it names nothing: a stored path that resolves to
// no absolute path, or a folder already gone.
Result<std::string> removalTarget(Handler& h, const std::string& stored) {
    const std::string named = h.resolvePath(stored);
    if (!pathutil::IsAbsolute(named)) return std::string();
    const size_t slash = named.find_last_of('/');
    auto folder = h.sidecarFile(slash == 0 ? "/" : named.substr(0, slash));
    if (!folder) return folder.error().code == ENOENT ? Result<std::string>(std::string()) : folder.error();
    return pathutil::JoinPath(*folder, named.substr(slash + 1));
}

// A file the overwrite refused (not a plain file with one name) goes by a
// plain unlink; one already gone counts as removed.
Status unlinkUnlessRemoved(const Status& secure, const std::string& path) {
    if (secure || secure.error().isNotFound()) return OkStatus();
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return OkStatus();
    const int err = errno;
    return Error("remove " + path + ": " + errnoText(err), err);
}

// Removes a media file, overwritten first where that is safe.
Status removeMediaFile(Handler& h, const std::string& stored) {
    auto path = removalTarget(h, stored);
    if (!path) return path.error();
    if (path->empty()) return OkStatus();
    return unlinkUnlessRemoved(pathutil::SecureDelete(*path), *path);
}

// The thumbnail of an item that goes for good; one that stays is removed by
// the clean-up of files that belong to no item.
void removeThumbnail(Handler& h, int64_t id) {
    (void)platform::RemoveFile(h.cfg->DataDir + "/thumbs/" + std::to_string(id) + ".jpg");
}

// The files of a batch of the emptying: the media files (unless kept)
// overwritten together and then removed, then the thumbnails of the items
// whose file went.
std::vector<Status> removeTrashedFiles(Handler& h, const std::vector<library::TrashEntry>& entries, bool keep) {
    std::vector<Status> out(entries.size(), OkStatus());
    std::vector<std::string> paths;
    std::vector<size_t> owner;  // the entry of each path
    for (size_t i = 0; i < entries.size() && !keep; ++i) {
        if (entries[i].Path.empty()) continue;
        auto path = removalTarget(h, entries[i].Path);
        if (!path) {
            out[i] = path.error();
        } else if (!path->empty()) {
            paths.push_back(*path);
            owner.push_back(i);
        }
    }
    const std::vector<Status> secure = pathutil::SecureDeleteAll(paths);
    for (size_t k = 0; k < paths.size(); ++k) out[owner[k]] = unlinkUnlessRemoved(secure[k], paths[k]);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (out[i]) removeThumbnail(h, entries[i].ID);
    }
    return out;
}

// Removes the item's rows for good in one write transaction.
Status deleteItemRows(Handler& h, const library::TrashEntry& item, bool fileKept) {
    return h.writer.WriteTx([&](db::Connection& c) {
        return library::DeleteItemRows(c, {item.ID, item.Path, item.Chiffre, fileKept});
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
    auto item = library::ReadTrashEntry(*h.db, *id);
    if (!item) return w.error(500, item.error().message);
    if (!*item) return w.error(404, "not found");
    const TrashTimes times = trashTimesNow();
    Status st = h.writer.WriteTx([&](db::Connection& c) {
        return library::MoveToTrash(c, *id, (*item)->Path, {times.trashedAt, times.purgeAt});
    });
    if (!st) return w.error(500, st.error().message);
    replyStatus(w, "trashed");
}

void RestoreMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    Status st = h.writer.WriteTx([&](db::Connection& c) { return library::RestoreFromTrash(c, *id); });
    if (!st) return w.error(500, st.error().message);
    replyStatus(w, "restored");
}

void PermanentDeleteMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto item = library::ReadTrashEntry(*h.db, *id);
    if (!item) return w.error(500, item.error().message);
    if (!*item) return w.error(404, "media not found");
    if ((*item)->Path.empty()) return w.error(400, "media has no path");
    const bool keep = keepFile(req);
    if (!keep) {
        if (Status st = removeMediaFile(h, (*item)->Path); !st) return w.error(500, st.error().message);
    }
    removeThumbnail(h, *id);
    Status st = deleteItemRows(h, **item, keep);
    if (!st) return w.error(500, st.error().message);
    replyStatus(w, "permanently_deleted");
}

void RemoveEntry(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto item = library::ReadTrashEntry(*h.db, *id);
    if (!item) return w.error(500, item.error().message);
    if (!*item) return w.error(404, "not found");
    // One transaction: a media row gone without its ignored path would be
    // imported again by the next scan.
    Status st = deleteItemRows(h, **item, true);
    if (!st) return w.error(500, st.error().message);
    removeThumbnail(h, *id);
    replyStatus(w, "entry_removed");
}

namespace {

ordered_json toJSON(const library::TrashListing& t) {
    ordered_json item;
    item["id"] = t.ID;
    item["chiffre"] = t.Chiffre;
    item["original_name"] = t.OriginalName;
    item["display_title"] = orNull(t.DisplayTitle);
    item["media_type"] = t.MediaType;
    item["path"] = t.Path;
    item["file_size"] = t.FileSize;
    item["thumb_path"] = orNull(t.ThumbPath);
    item["deleted_at"] = t.DeletedAt;
    item["auto_purge_at"] = t.AutoPurgeAt;
    item["original_path"] = t.OriginalPath;
    return item;
}

}  // namespace

void ListTrash(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto listed = library::ListTrashItems(*h.db);
    if (!listed) return w.error(500, listed.error().message);
    ordered_json out = ordered_json::array();
    for (const auto& t : *listed) out.push_back(toJSON(t));
    writeJSON(w, out);
}

void EmptyTrash(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto ids = library::TrashedIDs(*h.db);
    if (!ids) return w.error(500, ids.error().message);
    const bool keep = keepFile(req);
    auto& tasks = h.tasks;
    tasks.Start(kEmptyTaskID, "trash", "Emptying Trash", static_cast<int64_t>(ids->size()));
    const library::EmptyOutcome done = library::EmptyTrash(
        *h.db, h.writer, *ids,
        {.KeepFiles = keep,
         .RemoveFiles =
             [&](const std::vector<library::TrashEntry>& batch) { return removeTrashedFiles(h, batch, keep); },
         .Progress = [&](int64_t dealt) { tasks.Update(kEmptyTaskID, dealt); }});
    tasks.Finish(kEmptyTaskID);
    json reply = {{"deleted", done.Deleted}};
    if (done.Failed > 0) reply["failed"] = done.Failed;
    writeJSON(w, reply);
}

}  // namespace mavlet::api
