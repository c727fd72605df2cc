#include "api/maintenance/bulk.h"

#include <optional>
#include <string>
#include <vector>

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "api/library/organize.h"
#include "api/maintenance/trash.h"
#include "library/bulk.h"
#include "library/trash.h"

namespace mavlet::api {
namespace {

// Runs the bulk change in one transaction: a failure other than a row the
// database refuses rolls the whole request back.
template <typename Change>
Result<library::BulkOutcome> inOneTransaction(Handler& h, Change&& change) {
    library::BulkOutcome out;
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto r = change(c);
        if (!r) return r.error();
        out = *r;
        return OkStatus();
    });
    if (!st) return st.error();
    return out;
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
    auto r = inOneTransaction(h, [&](db::Connection& c) { return library::SetColumnMany(c, column, ids, value); });
    if (!r) return internalError(w, tag, r.error());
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
    auto r = inOneTransaction(h, [&](db::Connection& c) { return library::TagMany(c, *ids, tagID); });
    if (!r) return internalError(w, "BulkTag", r.error());
    writeJSON(w, json{{"tagged", r->Succeeded}});
}

void BulkRemoveTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t tagID = 0;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); });
    if (!ids) return;
    auto r = inOneTransaction(h, [&](db::Connection& c) { return library::UntagMany(c, *ids, tagID); });
    if (!r) return internalError(w, "BulkRemoveTag", r.error());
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
    // The trash time and the trash row go together: an item trashed without
    // its row would never be purged, a row without the time would purge a
    // live item.
    Status st = h.writer.WriteTx([&](db::Connection& c) {
        return library::MoveManyToTrash(c, *ids, {times.trashedAt, times.purgeAt});
    });
    if (!st) return internalError(w, "BulkTrash", st.error());
    writeJSON(w, json{{"trashed", ids->size()}});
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
