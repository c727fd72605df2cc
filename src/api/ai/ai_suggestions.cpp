#include "api/ai/ai_suggestions.h"

#include <cmath>
#include <optional>

#include "api/core/reply.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

ordered_json tagSuggestionJSON(const db::Row& r) {
    ordered_json s;
    s["id"] = r.int64(0);
    s["media_id"] = r.int64(1);
    s["tag_id"] = r.int64(2);
    s["confidence"] = r.real(3);
    s["source"] = r.text(4);
    s["status"] = r.text(5);
    s["created_at"] = r.text(6);
    s["tag_name"] = r.text(7);
    s["tag_color"] = textOrNull(r, 8);
    s["tag_solid"] = r.int64(9) == 1;
    s["tag_text_color"] = textOrNull(r, 10);
    s["media_title"] = r.text(11);
    s["thumb_path"] = textOrNull(r, 12);
    return s;
}

ordered_json markerSuggestionJSON(const db::Row& r) {
    ordered_json s;
    s["id"] = r.int64(0);
    s["timestamp"] = r.real(1);
    s["confidence"] = r.real(2);
    s["source"] = r.text(3);
    s["status"] = r.text(4);
    s["created_at"] = r.text(5);
    return s;
}

int64_t countWithStatus(AIHandler& h, const char* status) {
    auto n = h.db->QueryInt("SELECT COUNT(*) FROM ai_tag_suggestions WHERE status = ?", status);
    return n.ok() && n->has_value() ? **n : 0;
}

// Links the suggestion's tag (an existing link stays) and marks it accepted.
Status acceptTagSuggestion(db::Connection& conn, int64_t id, int64_t mediaId, int64_t tagId) {
    auto link = conn.Exec("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", mediaId, tagId);
    if (!link) return link.error();
    auto mark = conn.Exec("UPDATE ai_tag_suggestions SET status = 'accepted' WHERE id = ?", id);
    if (!mark) return mark.error();
    return OkStatus();
}

// An unknown id rejects nothing and answers 404, as the acceptances do.
void rejectOne(AIHandler& h, http::Request& req, http::ResponseWriter& w, const char* sql, const char* tag) {
    auto id = pathID(req, w);
    if (!id) return;
    auto r = h.db->Exec(sql, *id);
    if (!r) return internalError(w, tag, r.error());
    if (r->changes == 0) return w.error(404, "not found");
    replyStatus(w, "rejected");
}

}  // namespace

std::string DefaultSceneLabel(double timestampSeconds) {
    // nearbyint rounds a tie to the even neighbour (the default rounding mode).
    return strprintf("Scene @ %.0fs", std::nearbyint(timestampSeconds));
}

void ListAITagSuggestions(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    std::string status = req.query("status");
    if (status.empty()) status = "pending";
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT ats.id, ats.media_id, ats.tag_id, ats.confidence, ats.source, ats.status, ats.created_at, "
        "t.name as tag_name, t.color as tag_color, COALESCE(t.solid, 0) as tag_solid, "
        "t.text_color as tag_text_color, COALESCE(m.display_title, m.original_name) as media_title, m.thumb_path "
        "FROM ai_tag_suggestions ats JOIN tags t ON t.id = ats.tag_id JOIN media m ON m.id = ats.media_id "
        "WHERE ats.status = ? ORDER BY ats.confidence DESC",
        [&](const db::Row& r) { list.push_back(tagSuggestionJSON(r)); }, status);
    if (!st) return w.error(500, st.error().message);
    writeJSON(w, list);
}

void GetAITagSuggestionStats(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    writeJSON(w, ordered_json{{"pending", countWithStatus(h, "pending")},
                              {"accepted", countWithStatus(h, "accepted")},
                              {"rejected", countWithStatus(h, "rejected")}});
}

void AcceptAITagSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    auto id = pathID(req, w);
    if (!id) return;
    bool found = false;
    Status st = h.writeTx([&](db::Connection& conn) -> Status {
        std::optional<std::pair<int64_t, int64_t>> pair;
        Status read = conn.Query(
            "SELECT media_id, tag_id FROM ai_tag_suggestions WHERE id = ?",
            [&](const db::Row& r) {
                pair = {r.int64(0), r.int64(1)};
                return false;
            },
            *id);
        if (!read) return read;
        if (!pair) return OkStatus();
        found = true;
        return acceptTagSuggestion(conn, *id, pair->first, pair->second);
    });
    if (!st) return internalError(w, "AcceptAITagSuggestion/ai", st.error());
    if (!found) return w.error(404, "not found");
    replyStatus(w, "accepted");
}

void RejectAITagSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    rejectOne(h, req, w, "UPDATE ai_tag_suggestions SET status = 'rejected' WHERE id = ?", "RejectAITagSuggestion/ai");
}

void AcceptAllAITagSuggestions(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    int64_t accepted = 0;
    Status st = h.writeTx([&](db::Connection& conn) -> Status {
        struct Pending {
            int64_t id, mediaId, tagId;
        };
        std::vector<Pending> pending;
        Status read = conn.Query("SELECT id, media_id, tag_id FROM ai_tag_suggestions WHERE status = 'pending'",
                                 [&](const db::Row& r) { pending.push_back({r.int64(0), r.int64(1), r.int64(2)}); });
        if (!read) return read;
        for (const auto& p : pending) {
            if (Status one = acceptTagSuggestion(conn, p.id, p.mediaId, p.tagId); !one) return one;
        }
        accepted = static_cast<int64_t>(pending.size());
        return OkStatus();
    });
    if (!st) return internalError(w, "AcceptAllAITagSuggestions/ai", st.error());
    writeJSON(w, {{"accepted", accepted}});
}

void RejectAllAITagSuggestions(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    auto r = h.db->Exec("UPDATE ai_tag_suggestions SET status = 'rejected' WHERE status = 'pending'");
    if (!r) return w.error(500, r.error().message);
    writeJSON(w, {{"rejected", r->changes}});
}

void ListMarkerSuggestions(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    auto mediaId = pathID(req, w, "mediaId");
    if (!mediaId) return;
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, timestamp, confidence, source, status, created_at FROM marker_suggestions "
        "WHERE media_id = ? ORDER BY timestamp",
        [&](const db::Row& r) { list.push_back(markerSuggestionJSON(r)); }, *mediaId);
    if (!st) return w.error(500, st.error().message);
    writeJSON(w, list);
}

void AcceptMarkerSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    auto id = pathID(req, w);
    if (!id) return;
    std::string label;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("label", label); })) return;
    bool found = false;
    Status st = h.writeTx([&](db::Connection& conn) -> Status {
        struct Suggestion {
            int64_t mediaId;
            double timestamp;
            std::string status;
        };
        std::optional<Suggestion> s;
        Status read = conn.Query(
            "SELECT media_id, timestamp, status FROM marker_suggestions WHERE id = ?",
            [&](const db::Row& r) {
                s = Suggestion{r.int64(0), r.real(1), r.text(2)};
                return false;
            },
            *id);
        if (!read) return read;
        if (!s) return OkStatus();
        found = true;
        // Inside the transaction, so two acceptances never make two markers:
        // the second answers "accepted" as well and adds nothing.
        if (s->status == "accepted") return OkStatus();
        const std::string text = label.empty() ? DefaultSceneLabel(s->timestamp) : label;
        auto marker = conn.Exec("INSERT INTO markers (media_id, timestamp_start, label) VALUES (?, ?, ?)",
                                s->mediaId, s->timestamp, text);
        if (!marker) return marker.error();
        auto mark = conn.Exec("UPDATE marker_suggestions SET status = 'accepted' WHERE id = ?", *id);
        if (!mark) return mark.error();
        return OkStatus();
    });
    if (!st) return internalError(w, "AcceptMarkerSuggestion/ai", st.error());
    if (!found) return w.error(404, "not found");
    replyStatus(w, "accepted");
}

void RejectMarkerSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    rejectOne(h, req, w, "UPDATE marker_suggestions SET status = 'rejected' WHERE id = ?", "RejectMarkerSuggestion/ai");
}

}  // namespace mavlet::api
