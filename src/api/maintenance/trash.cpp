/*
 * Answers the requests that move media to the trash, bring them back, delete them for good, list
 * them or empty the trash. A handler for one item takes the id from the path, does its reads on
 * the database handle and changes rows in a write transaction on the handler's writer. A failed
 * step is answered at once with an HTTP status, and the steps after it do not run. Deleting for
 * good also touches the disk, and there the order of file and row removal matters.
 */
#include "api/maintenance/trash.h"

#include <ctime>

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "library/trash.h"
#include "platform/text.h"
#include "platform/utc_text.h"
#include "taskprogress/registry.h"

namespace mavlet::api {
namespace {

constexpr std::time_t kPurgeDelaySeconds = 30 * 24 * 3600;
constexpr const char* kEmptyTaskID = "trash_empty";

// The file is kept only for exactly "1".
bool keepFile(const http::Request& req) { return req.query("keep_file") == "1"; }

// Removes the item's rows for good in one write transaction.
Status deleteItemRows(Handler& h, const library::TrashEntry& item, bool fileKept) {
    return h.writer.WriteTx([&](db::Connection& c) {
        return library::DeleteItemRows(c, {item.ID, item.Path, item.Chiffre, fileKept});
    });
}

}  // namespace

// Reads the clock once, so the two times lie exactly 30 * 24 * 3600 = 2592000 seconds apart. Redo
// in undo.cpp takes its times from here too.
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

// The list must not be empty, since front() would have no element to return; RestoreMedia checks
// that first. One path gives just that path, three give the first one followed by " (and 2 more)".
std::string missingFilesText(const std::vector<std::string>& missing) {
    std::string text = "file missing: " + missing.front();
    if (missing.size() > 1) text += strprintf(" (and %zu more)", missing.size() - 1);
    return text;
}

void RestoreMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // A live item whose file is gone would only answer 404 when played.
    auto missing = library::MissingTrashedFiles(*h.db, {*id}, h.cfg->MediaPaths.get());
    if (!missing) return w.error(500, missing.error().message);
    if (!missing->empty()) return w.error(409, missingFilesText(*missing));
    Status st = h.writer.WriteTx([&](db::Connection& c) { return library::RestoreFromTrash(c, *id); });
    // A refusal inside the transaction is a conflict, so it is picked out before the general check
    // below, which would answer 500.
    if (!st && st.error().code == library::kRestoreRefused) return w.error(409, st.error().message);
    if (!st) return w.error(500, st.error().message);
    replyStatus(w, "restored");
}

void PermanentDeleteMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto item = library::ReadTrashEntry(*h.db, *id);
    if (!item) return w.error(500, item.error().message);
    if (!*item) return w.error(404, "media not found");
    // Applies with keep_file=1 as well, because it comes before that parameter is read.
    if ((*item)->Path.empty()) return w.error(400, "media has no path");
    const bool keep = keepFile(req);
    if (!keep) {
        // The file goes before the rows: if it cannot be removed, the handler stops here with the
        // rows intact, so the item is still known and the request can be repeated.
        if (Status st = library::RemoveMediaFile((*item)->Path, h.cfg->MediaPaths.get()); !st) {
            return w.error(500, st.error().message);
        }
    }
    library::RemoveThumbnail(h.cfg->DataDir, *id);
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
    // The thumbnail goes only after the rows are gone, so a failed transaction leaves the entry
    // with its picture.
    library::RemoveThumbnail(h.cfg->DataDir, *id);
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
    // Set up as an array because a default-constructed JSON value is null; an empty trash thus
    // answers [].
    ordered_json out = ordered_json::array();
    for (const auto& t : *listed) out.push_back(toJSON(t));
    writeJSON(w, out);
}

// Runs the whole emptying inside the request, over the ids read at the start, and reports it as a
// task whose total is their number. Media trashed later is not in that list.
void EmptyTrash(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto ids = library::TrashedIDs(*h.db);
    if (!ids) return w.error(500, ids.error().message);
    // Read once and used for both the row side and the file side, which must agree on whether
    // files stay.
    const bool keep = keepFile(req);
    auto& tasks = h.tasks;
    tasks.Start(kEmptyTaskID, "trash", "Emptying Trash", static_cast<int64_t>(ids->size()));
    const library::EmptyOutcome done = library::EmptyTrash(
        h.writer, *ids,
        {.KeepFiles = keep,
         .RemoveFiles =
             [&](const std::vector<library::TrashEntry>& batch) {
                 return library::RemoveTrashedFiles(batch, keep, h.cfg->MediaPaths.get(), h.cfg->DataDir);
             },
         .Progress = [&](int64_t dealt) { tasks.Update(kEmptyTaskID, dealt); },
         .Stop = h.runs.StopToken()});
    // A shutdown ends the task as an error instead of leaving it open, and the counts so far are
    // not sent.
    if (done.Stopped) {
        tasks.Error(kEmptyTaskID);
        return w.error(503, "server is shutting down");
    }
    tasks.Finish(kEmptyTaskID);
    json reply = {{"deleted", done.Deleted}};
    // With 4 deleted and 1 failed the reply is {"deleted":4,"failed":1}; without failures the
    // second key is absent.
    if (done.Failed > 0) reply["failed"] = done.Failed;
    writeJSON(w, reply);
}

}  // namespace mavlet::api
