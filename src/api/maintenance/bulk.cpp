#include "api/maintenance/bulk.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "api/library/organize.h"
#include "api/maintenance/trash.h"
#include "applog/applog.h"
#include "library/bulk.h"
#include "library/trash.h"

namespace mavlet::api {
namespace {

using Kind = library::BulkChange::Kind;

std::atomic<int64_t> bulkRuns{0};

// Makes the change batch by batch through the writer, the shutdown's stop
// asked between batches; a list longer than one batch shows its progress as
// a task. The edit is whole once this succeeds, and as it was otherwise.
Result<library::BulkOutcome> runBulk(Handler& h, const std::string& label, const library::BulkChange& change,
                                     const std::vector<int64_t>& ids) {
    const bool shown = ids.size() > library::kBulkBatch;
    const std::string taskID = "bulk_" + std::to_string(++bulkRuns);
    if (shown) h.tasks.Start(taskID, "bulk", label, static_cast<int64_t>(ids.size()));
    auto out =
        library::ApplyBulkChange(h.writer, change, ids, {.stop = h.runs.StopToken(), .progress = [&](int64_t done) {
                                                             if (shown) h.tasks.Update(taskID, done);
                                                         }});
    if (shown) out ? h.tasks.Finish(taskID) : h.tasks.Error(taskID);
    return out;
}

// The reply of a bulk edit that was not made: a stop answers 503, any other
// failure 500; either way what it had changed is put back, at once or (when
// that fails too) a little later. A restore, or a put-back, that would bring
// back an item whose file an emptying is removing answers 409.
void bulkFailed(http::ResponseWriter& w, const char* tag, size_t listed, const Error& err) {
    if (err.code == library::kRestoreRefused) return w.error(409, err.message);
    if (err.code != library::kBulkStopped) return internalError(w, tag, err);
    LOGF("%s of %zu items: %s", tag, listed, err.message.c_str());
    w.error(503, "server is shutting down");
}

// The listed ids and the route's value member, or a 400 already answered.
template <typename Read>
std::optional<std::vector<int64_t>> decodeBulk(http::Request& req, http::ResponseWriter& w, Read&& readValue) {
    std::vector<int64_t> ids;
    bool ok = decodeJSON(req, w, [&](JSONFields& f) {
        f.get("media_ids", ids);
        readValue(f);
    });
    if (!ok) return std::nullopt;
    return ids;
}

// One column of the listed media set to `value`.
void updateColumn(Handler& h, http::ResponseWriter& w, const char* tag, library::BulkColumn column,
                  const std::vector<int64_t>& ids, const library::BulkValue& value) {
    auto r = runBulk(h, "Bulk edit", {.kind = Kind::SetColumn, .column = column, .value = value}, ids);
    if (!r) return bulkFailed(w, tag, ids.size(), r.error());
    writeJSON(w, json{{"updated", ids.size()}});
}

void flagRoute(Handler& h, http::Request& req, http::ResponseWriter& w, const char* member, const char* tag,
               library::BulkColumn column) {
    bool on = false;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get(member, on); });
    if (!ids) return;
    updateColumn(h, w, tag, column, *ids, int64_t{on ? 1 : 0});
}

// One MediaDetail: the row's editable columns (nulls without a row) and its
// tags (null when it has none).
ordered_json toJSON(const library::BulkDetail& detail) {
    ordered_json d;
    d["id"] = detail.ID;
    d["rating"] = orNull(detail.Rating);
    d["color_label"] = orNull(detail.ColorLabel);
    d["studio_id"] = orNull(detail.StudioID);
    d["notes"] = orNull(detail.Notes);
    ordered_json list = nullptr;
    for (const auto& tag : detail.Tags) {
        ordered_json t;
        t["id"] = tag.ID;
        t["name"] = tag.Name;
        list.push_back(std::move(t));
    }
    d["tags"] = std::move(list);
    return d;
}

}  // namespace

void BulkTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t tagID = 0;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); });
    if (!ids) return;
    // An existing link counts: the item carries the tag afterwards.
    auto r = runBulk(h, "Bulk tagging", {.kind = Kind::Tag, .value = tagID}, *ids);
    if (!r) return bulkFailed(w, "BulkTag", ids->size(), r.error());
    writeJSON(w, json{{"tagged", r->Succeeded}});
}

void BulkRemoveTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t tagID = 0;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); });
    if (!ids) return;
    auto r = runBulk(h, "Bulk untagging", {.kind = Kind::Untag, .value = tagID}, *ids);
    if (!r) return bulkFailed(w, "BulkRemoveTag", ids->size(), r.error());
    writeJSON(w, json{{"removed", r->Changed}});
}

void BulkRate(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t rating = 0;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("rating", rating); });
    if (!ids) return;
    if (rating < 0 || rating > 5) return w.error(400, "rating must be 0-5");
    updateColumn(h, w, "BulkRate", library::BulkColumn::Rating, *ids, rating);
}

void BulkFavorite(Handler& h, http::Request& req, http::ResponseWriter& w) {
    flagRoute(h, req, w, "favorite", "BulkFavorite", library::BulkColumn::Favorite);
}

void BulkOrganized(Handler& h, http::Request& req, http::ResponseWriter& w) {
    flagRoute(h, req, w, "organized", "BulkOrganized", library::BulkColumn::Organized);
}

void BulkColorLabel(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string text;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("color_label", text); });
    if (!ids) return;
    if (!text.empty() && !isColorLabel(text)) return w.error(400, "invalid color label");
    // "" clears, as the single route does: no item keeps an empty label.
    const std::optional<std::string> label = text.empty() ? std::nullopt : std::optional<std::string>(text);
    updateColumn(h, w, "BulkColorLabel", library::BulkColumn::ColorLabel, *ids, label);
}

void BulkStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::optional<int64_t> studioID;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("studio_id", studioID); });
    if (!ids) return;
    if (studioID) {
        auto known = library::StudioExists(*h.db, *studioID);
        if (!known) return internalError(w, "BulkStudio", known.error());
        if (!*known) return w.error(404, "studio not found");
    }
    updateColumn(h, w, "BulkStudio", library::BulkColumn::Studio, *ids, studioID);
}

void BulkNotes(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string notes;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("notes", notes); });
    if (!ids) return;
    updateColumn(h, w, "BulkNotes", library::BulkColumn::Notes, *ids, notes);
}

void BulkTrash(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto ids = decodeBulk(req, w, [](JSONFields&) {});
    if (!ids) return;
    const TrashTimes times = trashTimesNow();
    // The trash time and the trash row go together in each batch: an item
    // trashed without its row would never be purged, a row without the time
    // would purge a live item.
    auto r = runBulk(h, "Moving to the trash", {.kind = Kind::Trash, .stamp = {times.trashedAt, times.purgeAt}}, *ids);
    if (!r) return bulkFailed(w, "BulkTrash", ids->size(), r.error());
    writeJSON(w, json{{"trashed", ids->size()}});
}

void BulkRestore(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto ids = decodeBulk(req, w, [](JSONFields&) {});
    if (!ids) return;
    auto missing = library::MissingTrashedFiles(*h.db, *ids, h.cfg->MediaPaths.get());
    if (!missing) return internalError(w, "BulkRestore", missing.error());
    if (!missing->empty()) return w.error(409, missingFilesText(*missing));
    auto r = runBulk(h, "Restoring from the trash", {.kind = Kind::Restore}, *ids);
    if (!r) return bulkFailed(w, "BulkRestore", ids->size(), r.error());
    writeJSON(w, json{{"restored", ids->size()}});
}

void BulkMediaDetails(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto ids = decodeBulk(req, w, [](JSONFields&) {});
    if (!ids) return;
    auto details = library::ReadBulkDetails(*h.db, *ids);
    if (!details) return internalError(w, "BulkMediaDetails", details.error());
    ordered_json out = ordered_json::array();
    for (const auto& d : *details) out.push_back(toJSON(d));
    writeJSON(w, out);
}

}  // namespace mavlet::api
