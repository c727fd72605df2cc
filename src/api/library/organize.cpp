#include "api/library/organize.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "api/core/write_or_404.h"
#include "api/library/tags.h"
#include "db/db.h"
#include "library/field_edits.h"
#include "platform/utc_text.h"

namespace mavlet::api {
namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%SZ','now')";
constexpr const char* kMediaMissing = "media not found";

// An UPDATE of one media row that found no row: the item does not exist.
Status requireChanged(const db::ExecResult& r, std::string& refusal) {
    if (r.changes > 0) return OkStatus();
    refusal = kMediaMissing;
    return Error(kMediaMissing);
}

// The first column of the first row as an integer; 0 when there is no row or
// the value is NULL.
template <typename... A>
Result<int64_t> intOrZero(db::Connection& conn, std::string_view sql, A&&... args) {
    auto v = conn.QueryInt(sql, std::forward<A>(args)...);
    if (!v) return v.error();
    return v->value_or(0);
}

// Toggles a 0/1 flag column of a media item and journals the change.
// `column` is one of two literals.
void toggleFlag(Handler& h, http::Request& req, http::ResponseWriter& w, const char* column, const char* tag) {
    auto id = pathID(req, w);
    if (!id) return;
    const std::string col(column);
    int64_t after = 0;
    bool done = writeOr404(h, w, tag, [&](db::Connection& conn, std::string& refusal) -> Status {
        auto before = intOrZero(conn, "SELECT COALESCE(" + col + ", 0) FROM media WHERE id = ?", *id);
        if (!before) return before.error();
        // Any value other than 1 counts as unset, so the toggle always lands on 0 or 1.
        auto r = conn.Exec("UPDATE media SET " + col + " = CASE WHEN COALESCE(" + col + ", 0) = 1 THEN 0 ELSE 1 END, " +
                               "updated_at = " + std::string(kNow) + " WHERE id = ?",
                           *id);
        if (!r) return r.error();
        if (Status s = requireChanged(*r, refusal); !s) return s;
        auto now = intOrZero(conn, "SELECT " + col + " FROM media WHERE id = ?", *id);
        if (!now) return now.error();
        after = *now;
        return logAction(conn, col, *id, std::to_string(*before), std::to_string(after));
    });
    if (done) writeJSON(w, json{{col, after == 1}});
}

// One vote: `change` is the UPDATE of the counter, `delta` the history value.
void vote(Handler& h, http::Request& req, http::ResponseWriter& w, std::string_view change, int delta,
          const char* tag) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t counter = 0;
    bool done = writeOr404(h, w, tag, [&](db::Connection& conn, std::string& refusal) -> Status {
        auto r = conn.Exec(change, *id);
        if (!r) return r.error();
        if (Status s = requireChanged(*r, refusal); !s) return s;
        auto added = conn.Exec("INSERT INTO thumbs_up_history (media_id, delta) VALUES (?, ?)", *id, delta);
        if (!added) return added.error();
        auto c = intOrZero(conn, "SELECT COALESCE(thumbs_up, 0) FROM media WHERE id = ?", *id);
        if (!c) return c.error();
        counter = *c;
        return OkStatus();
    });
    if (done) writeJSON(w, json{{"thumbs_up", counter}});
}

std::optional<int64_t> entryID(const http::Request& req, http::ResponseWriter& w) {
    auto id = parseID(req.pathParam("entryId"));
    if (!id) w.error(400, "invalid entry id");
    return id;
}

constexpr std::array<std::string_view, 5> kColorLabels = {"red", "yellow", "green", "blue", "purple"};

}  // namespace

ordered_json toJSON(const QuickTag& q) {
    ordered_json j;
    j["slot_number"] = q.SlotNumber;
    j["tag_id"] = q.TagID;
    j["tag_name"] = q.TagName;
    j["color"] = q.Color ? ordered_json(*q.Color) : ordered_json(nullptr);
    return j;
}

void UpdateRating(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t rating = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("rating", rating); })) return;
    if (rating < 0 || rating > 5) return w.error(400, "rating must be 0-5");
    bool done = writeOr404(h, w, "UpdateRating", [&](db::Connection& conn, std::string& refusal) -> Status {
        auto before = intOrZero(conn, "SELECT COALESCE(rating, 0) FROM media WHERE id = ?", *id);
        if (!before) return before.error();
        auto r = conn.Exec("UPDATE media SET rating = ?, updated_at = " + std::string(kNow) + " WHERE id = ?", rating,
                           *id);
        if (!r) return r.error();
        if (Status s = requireChanged(*r, refusal); !s) return s;
        const std::string value = std::to_string(rating);
        if (Status s = logAction(conn, "rating", *id, std::to_string(*before), value); !s) return s;
        return logActivity(conn, "rating", *id, value);
    });
    if (done) replyStatus(w, "updated");
}

void ToggleFavorite(Handler& h, http::Request& req, http::ResponseWriter& w) {
    toggleFlag(h, req, w, "favorite", "ToggleFavorite");
}

void ToggleOrganized(Handler& h, http::Request& req, http::ResponseWriter& w) {
    toggleFlag(h, req, w, "organized", "ToggleOrganized");
}

void ThumbsUp(Handler& h, http::Request& req, http::ResponseWriter& w) {
    vote(h, req, w, "UPDATE media SET thumbs_up = COALESCE(thumbs_up, 0) + 1 WHERE id = ?", 1, "ThumbsUp");
}

void ThumbsDown(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Never below 0; the vote is recorded even when the counter stays at 0.
    vote(h, req, w, "UPDATE media SET thumbs_up = MAX(COALESCE(thumbs_up, 0) - 1, 0) WHERE id = ?", -1, "ThumbsDown");
}

void GetThumbsHistory(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, delta, created_at FROM thumbs_up_history WHERE media_id = ? ORDER BY created_at DESC, id DESC",
        [&](const db::Row& r) {
            ordered_json e;
            e["id"] = r.int64(0);
            e["delta"] = r.int64(1);
            e["created_at"] = r.text(2);
            list.push_back(std::move(e));
        },
        *id);
    if (!st) return w.error(500, st.error().message);
    writeJSON(w, list);
}

void UpdateThumbsHistoryEntry(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto entry = entryID(req, w);
    if (!entry) return;
    std::optional<std::string> createdAt;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("created_at", createdAt); }, "invalid body")) return;
    // Only the stored form, so the history keeps sorting by time.
    if (createdAt && !platform::IsUTCText(*createdAt)) return w.error(400, "invalid created_at");
    bool done = writeOr404(h, w, "UpdateThumbsHistoryEntry", [&](db::Connection& conn, std::string& refusal) {
        if (Status s = library::requireRow(conn, "thumbs_up_history", *entry, "entry not found", refusal); !s)
            return s;
        if (!createdAt) return OkStatus();
        auto r = conn.Exec("UPDATE thumbs_up_history SET created_at = ? WHERE id = ?", *createdAt, *entry);
        return r ? OkStatus() : Status(r.error());
    });
    if (done) replyStatus(w, "updated");
}

void DeleteThumbsHistoryEntry(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto entry = entryID(req, w);
    if (!entry) return;
    bool found = false;
    int64_t counter = 0;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        int64_t mediaID = 0, delta = 0;
        Status q = conn.Query(
            "SELECT media_id, delta FROM thumbs_up_history WHERE id = ?",
            [&](const db::Row& r) {
                found = true;
                mediaID = r.int64(0);
                delta = r.int64(1);
            },
            *entry);
        if (!q) return q;
        if (!found) return OkStatus();
        auto del = conn.Exec("DELETE FROM thumbs_up_history WHERE id = ?", *entry);
        if (!del) return del.error();
        // Only a vote that was really taken away moves the counter.
        if (del->changes > 0) {
            auto r = conn.Exec(delta == 1
                                   ? "UPDATE media SET thumbs_up = MAX(COALESCE(thumbs_up, 0) - 1, 0) WHERE id = ?"
                                   : "UPDATE media SET thumbs_up = COALESCE(thumbs_up, 0) + 1 WHERE id = ?",
                               mediaID);
            if (!r) return r.error();
        }
        auto c = intOrZero(conn, "SELECT COALESCE(thumbs_up, 0) FROM media WHERE id = ?", mediaID);
        if (!c) return c.error();
        counter = *c;
        return OkStatus();
    });
    if (!st) return internalError(w, "DeleteThumbsHistoryEntry", st.error());
    if (!found) return w.error(404, "entry not found");
    writeJSON(w, json{{"thumbs_up", counter}});
}

void GetQuickTags(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT q.slot_number, q.tag_id, t.name, t.color FROM quick_tags q JOIN tags t ON t.id = q.tag_id "
        "ORDER BY q.slot_number",
        [&](const db::Row& r) { list.push_back(toJSON(QuickTag{r.int64(0), r.int64(1), r.text(2), r.optText(3)})); });
    if (!st) return w.error(500, st.error().message);
    writeJSON(w, list);
}

void SetQuickTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto slot = parseID(req.pathParam("slot"));
    if (!slot || *slot < 1 || *slot > 10) return w.error(400, "slot must be 1-10");
    int64_t tagID = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); })) return;
    Result<db::ExecResult> r =
        tagID == 0 ? h.db->Exec("DELETE FROM quick_tags WHERE slot_number = ?", *slot)
                   : h.db->Exec("INSERT INTO quick_tags (slot_number, tag_id) VALUES (?, ?) "
                                "ON CONFLICT(slot_number) DO UPDATE SET tag_id = excluded.tag_id",
                                *slot, tagID);
    if (!r && r.error().code == SQLITE_CONSTRAINT_FOREIGNKEY) return w.error(404, "tag not found");
    if (!r) return internalError(w, "SetQuickTag", r.error());
    replyStatus(w, "set");
}

bool isColorLabel(std::string_view text) {
    return std::find(kColorLabels.begin(), kColorLabels.end(), text) != kColorLabels.end();
}

void SetColorLabel(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::string text;  // absent, null and "" all clear the label
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("color_label", text); })) return;
    if (!text.empty() && !isColorLabel(text))
        return w.error(400, "invalid color label");
    const std::optional<std::string> label = text.empty() ? std::nullopt : std::optional<std::string>(text);
    bool done = writeOr404(h, w, "SetColorLabel", [&](db::Connection& conn, std::string& refusal) -> Status {
        auto r = conn.Exec("UPDATE media SET color_label = ?, updated_at = " + std::string(kNow) + " WHERE id = ?",
                           label, *id);
        if (!r) return r.error();
        if (Status s = requireChanged(*r, refusal); !s) return s;
        return logActivity(conn, "color_label", *id, label.value_or(""));
    });
    if (done) replyStatus(w, "updated");
}

}  // namespace mavlet::api
