#include "api/maintenance/bulk.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "api/library/organize.h"
#include "api/maintenance/row_refusal.h"
#include "api/maintenance/trash.h"

namespace mavlet::api {
namespace {

// How one statement per listed id went: `succeeded` ran without a refusal,
// `changed` adds up the rows they changed.
struct PerID {
    int64_t succeeded = 0;
    int64_t changed = 0;
};

using BindFor = std::function<void(db::Statement&, int64_t id)>;

// Runs `sql` once per id, in the order given, inside one transaction. A row
// the database refuses by its own constraint is skipped; any other failure
// rolls the whole request back.
Result<PerID> runPerID(Handler& h, std::string_view sql, const std::vector<int64_t>& ids, const BindFor& bind) {
    PerID out;
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto stmt = c.Prepare(sql);
        if (!stmt) return stmt.error();
        for (int64_t id : ids) {
            bind(*stmt, id);
            auto stepped = stmt->step();
            (void)stmt->reset();  // repeats the outcome of the step, checked
            if (!stepped && !isRowRefusal(stepped.error())) return stepped.error();
            if (!stepped) continue;
            ++out.succeeded;
            out.changed += c.changes();
        }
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

// One column of the listed media set to `value` (bound first, the id second).
template <typename T>
void updateColumn(Handler& h, http::ResponseWriter& w, const char* tag, std::string_view sql,
                  const std::vector<int64_t>& ids, const T& value) {
    auto r = runPerID(h, sql, ids, [&](db::Statement& s, int64_t id) { s.bindAll(value, id); });
    if (!r) return internalError(w, tag, r.error());
    writeJSON(w, json{{"updated", ids.size()}});
}

void flagRoute(Handler& h, http::Request& req, http::ResponseWriter& w, const char* member, const char* tag,
               std::string_view sql) {
    bool on = false;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get(member, on); });
    if (!ids) return;
    updateColumn(h, w, tag, sql, *ids, int64_t{on ? 1 : 0});
}

// One MediaDetail: the row's editable columns (nulls without a row) and its tags.
Result<ordered_json> readDetail(db::Statement& item, db::Statement& tags, int64_t id) {
    ordered_json d;
    d["id"] = id;
    std::optional<int64_t> rating, studio;
    std::optional<std::string> label, notes;
    item.bindAll(id);
    auto found = item.step();
    if (!found) return found.error();
    if (*found) {
        const db::Row r = item.row();
        rating = r.optInt64(0), label = r.optText(1), studio = r.optInt64(2), notes = r.optText(3);
    }
    (void)item.reset();  // repeats the outcome of the step, checked
    d["rating"] = orNull(rating);
    d["color_label"] = orNull(label);
    d["studio_id"] = orNull(studio);
    d["notes"] = orNull(notes);
    ordered_json list = nullptr;
    tags.bindAll(id);
    while (true) {
        auto more = tags.step();
        if (!more) return more.error();
        if (!*more) break;
        ordered_json t;
        t["id"] = tags.row().int64(0);
        t["name"] = tags.row().text(1);
        list.push_back(std::move(t));
    }
    (void)tags.reset();  // repeats the outcome of the step, checked
    d["tags"] = std::move(list);
    return d;
}

}  // namespace

void BulkTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t tagID = 0;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); });
    if (!ids) return;
    // An existing link counts: the item carries the tag afterwards.
    auto r = runPerID(h, "INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", *ids,
                      [&](db::Statement& s, int64_t id) { s.bindAll(id, tagID); });
    if (!r) return internalError(w, "BulkTag", r.error());
    writeJSON(w, json{{"tagged", r->succeeded}});
}

void BulkRemoveTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t tagID = 0;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); });
    if (!ids) return;
    auto r = runPerID(h, "DELETE FROM media_tags WHERE media_id = ? AND tag_id = ?", *ids,
                      [&](db::Statement& s, int64_t id) { s.bindAll(id, tagID); });
    if (!r) return internalError(w, "BulkRemoveTag", r.error());
    writeJSON(w, json{{"removed", r->changed}});
}

void BulkRate(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t rating = 0;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("rating", rating); });
    if (!ids) return;
    if (rating < 0 || rating > 5) return w.error(400, "rating must be 0-5");
    updateColumn(h, w, "BulkRate", "UPDATE media SET rating = ? WHERE id = ?", *ids, rating);
}

void BulkFavorite(Handler& h, http::Request& req, http::ResponseWriter& w) {
    flagRoute(h, req, w, "favorite", "BulkFavorite", "UPDATE media SET favorite = ? WHERE id = ?");
}

void BulkOrganized(Handler& h, http::Request& req, http::ResponseWriter& w) {
    flagRoute(h, req, w, "organized", "BulkOrganized", "UPDATE media SET organized = ? WHERE id = ?");
}

void BulkColorLabel(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string text;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("color_label", text); });
    if (!ids) return;
    if (!text.empty() && !isColorLabel(text)) return w.error(400, "invalid color label");
    // "" clears, as the single route does: no item keeps an empty label.
    const std::optional<std::string> label = text.empty() ? std::nullopt : std::optional<std::string>(text);
    updateColumn(h, w, "BulkColorLabel", "UPDATE media SET color_label = ? WHERE id = ?", *ids, label);
}

void BulkStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::optional<int64_t> studioID;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("studio_id", studioID); });
    if (!ids) return;
    if (studioID) {
        auto known = h.db->QueryInt("SELECT COUNT(*) FROM studios WHERE id = ?", *studioID);
        if (!known) return internalError(w, "BulkStudio", known.error());
        if (known->value_or(0) == 0) return w.error(404, "studio not found");
    }
    updateColumn(h, w, "BulkStudio", "UPDATE media SET studio_id = ? WHERE id = ?", *ids, studioID);
}

void BulkNotes(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string notes;
    auto ids = decodeBulk(req, w, [&](JSONFields& f) { f.get("notes", notes); });
    if (!ids) return;
    updateColumn(h, w, "BulkNotes", "UPDATE media SET notes = ? WHERE id = ?", *ids, notes);
}

void BulkTrash(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto ids = decodeBulk(req, w, [](JSONFields&) {});
    if (!ids) return;
    const TrashTimes times = trashTimesNow();
    // The trash time and the trash row go together: an item trashed without
    // its row would never be purged, a row without the time would purge a
    // live item.
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto path = c.Prepare("SELECT path FROM media WHERE id = ?");
        auto mark = c.Prepare("UPDATE media SET deleted_at = ? WHERE id = ?");
        auto row = c.Prepare("INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) VALUES (?, ?, ?)");
        for (auto* s : {&path, &mark, &row}) {
            if (!*s) return s->error();
        }
        for (int64_t id : *ids) {
            path->bindAll(id);
            auto found = path->step();
            if (!found) return found.error();
            const std::optional<std::string> stored = *found ? path->row().optText(0) : std::nullopt;
            (void)path->reset();  // repeats the outcome of the step, checked
            if (!*found) continue;
            mark->bindAll(times.trashedAt, id);
            auto marked = mark->step();
            (void)mark->reset();  // repeats the outcome of the step, checked
            if (!marked) return marked.error();
            row->bindAll(id, stored.value_or(""), times.purgeAt);
            auto inserted = row->step();
            (void)row->reset();  // repeats the outcome of the step, checked
            if (!inserted) return inserted.error();
        }
        return OkStatus();
    });
    if (!st) return internalError(w, "BulkTrash", st.error());
    writeJSON(w, json{{"trashed", ids->size()}});
}

void BulkMediaDetails(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto ids = decodeBulk(req, w, [](JSONFields&) {});
    if (!ids) return;
    ordered_json out = ordered_json::array();
    if (!ids->empty()) {
        auto c = h.db->Acquire();
        if (!c) return internalError(w, "BulkMediaDetails", c.error());
        auto item = (*c)->Prepare("SELECT rating, color_label, studio_id, notes FROM media WHERE id = ?");
        if (!item) return internalError(w, "BulkMediaDetails", item.error());
        auto tags = (*c)->Prepare("SELECT t.id, t.name FROM tags t JOIN media_tags mt ON mt.tag_id = t.id "
                                  "WHERE mt.media_id = ?");
        if (!tags) return internalError(w, "BulkMediaDetails", tags.error());
        // One read transaction: every element describes the same moment.
        if (Status st = (*c)->ExecScript("BEGIN"); !st) return internalError(w, "BulkMediaDetails", st.error());
        for (int64_t id : *ids) {
            auto d = readDetail(*item, *tags, id);
            if (!d) {
                // A read transaction: nothing to lose; the pool ends one that stays open.
                (void)(*c)->ExecScript("ROLLBACK");
                return internalError(w, "BulkMediaDetails", d.error());
            }
            out.push_back(std::move(*d));
        }
        (void)(*c)->ExecScript("COMMIT");  // as above: it only read
    }
    writeJSON(w, out);
}

}  // namespace mavlet::api
