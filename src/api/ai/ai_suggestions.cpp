/*
 * Lets a client list, count, accept and reject the stored tag and marker suggestions, turning each
 * handler's database result into a JSON reply. Acceptances run inside a write transaction of the
 * AI handler, whereas rejections, listings and counts are called on the database directly. For a
 * single suggestion, a failed call is answered as an internal error, an unknown id as 404 and
 * success as a status word. None of these routes checks the AI analysis consent.
 */
#include "api/ai/ai_suggestions.h"

#include <optional>

#include "ai/suggestions.h"
#include "api/core/reply.h"

namespace mavlet::api {
namespace {

// An absent text becomes JSON null, so its key is still present in the reply.
ordered_json nullableText(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json();
}

ordered_json toJSON(const ai::StoredTagSuggestion& t) {
    ordered_json s;
    s["id"] = t.ID;
    s["media_id"] = t.MediaID;
    s["tag_id"] = t.TagID;
    s["confidence"] = t.Confidence;
    s["source"] = t.Source;
    s["status"] = t.Status;
    s["created_at"] = t.CreatedAt;
    s["tag_name"] = t.TagName;
    s["tag_color"] = nullableText(t.TagColor);
    s["tag_solid"] = t.TagSolid;
    s["tag_text_color"] = nullableText(t.TagTextColor);
    s["media_title"] = t.MediaTitle;
    s["thumb_path"] = nullableText(t.ThumbPath);
    return s;
}

// Carries no media id, unlike the tag form: these are listed for one media item, which the request
// already names.
ordered_json toJSON(const ai::StoredMarkerSuggestion& m) {
    ordered_json s;
    s["id"] = m.ID;
    s["timestamp"] = m.Timestamp;
    s["confidence"] = m.Confidence;
    s["source"] = m.Source;
    s["status"] = m.Status;
    s["created_at"] = m.CreatedAt;
    return s;
}

// A failed count reads as 0, so the statistics reply still goes out with its other numbers.
int64_t countWithStatus(AIHandler& h, const char* status) {
    auto n = ai::CountTagSuggestions(*h.db, status);
    return n ? *n : 0;
}

// An unknown id rejects nothing and answers 404, as the acceptances do.
void rejectOne(AIHandler& h, http::Request& req, http::ResponseWriter& w,
               Result<bool> (*reject)(db::Database&, int64_t), const char* tag) {
    auto id = pathID(req, w);
    if (!id) return;
    // The result has three outcomes: an error, false for an id that matched nothing, and true for
    // a rejection. The error has to be tested before the bool is read.
    auto rejected = reject(*h.db, *id);
    if (!rejected) return internalError(w, tag, rejected.error());
    if (!*rejected) return w.error(404, "not found");
    replyStatus(w, "rejected");
}

}  // namespace

std::string DefaultSceneLabel(double timestampSeconds) { return ai::DefaultSceneLabel(timestampSeconds); }

void ListAITagSuggestions(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    std::string status = req.query("status");
    // Without a status the list shows the pending suggestions; any other text is passed on as the
    // filter unchecked.
    if (status.empty()) status = "pending";
    auto found = ai::ListTagSuggestions(*h.db, status);
    if (!found) return w.error(500, found.error().message);
    ordered_json list = ordered_json::array();
    for (const auto& s : *found) list.push_back(toJSON(s));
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
    // Carries the answer out of the transaction callback, which can only return a Status.
    bool found = false;
    Status st = h.writeTx([&](db::Connection& conn) -> Status {
        auto accepted = ai::AcceptTagSuggestion(conn, *id);
        if (!accepted) return accepted.error();
        // An unknown id is no failure of the transaction: the callback still returns OK, and the
        // 404 is decided after it.
        found = *accepted;
        return OkStatus();
    });
    // The status is tested before the flag: after a failed callback the flag is still false, and
    // the error would be answered as 404.
    if (!st) return internalError(w, "AcceptAITagSuggestion/ai", st.error());
    if (!found) return w.error(404, "not found");
    replyStatus(w, "accepted");
}

void RejectAITagSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    rejectOne(h, req, w, ai::RejectTagSuggestion, "RejectAITagSuggestion/ai");
}

void AcceptAllAITagSuggestions(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    // Set only once the callback has its count, and reported only when the whole transaction
    // succeeded. With nothing pending the reply is a count of 0, not a 404.
    int64_t accepted = 0;
    Status st = h.writeTx([&](db::Connection& conn) -> Status {
        auto n = ai::AcceptPendingTagSuggestions(conn);
        if (!n) return n.error();
        accepted = *n;
        return OkStatus();
    });
    if (!st) return internalError(w, "AcceptAllAITagSuggestions/ai", st.error());
    writeJSON(w, {{"accepted", accepted}});
}

void RejectAllAITagSuggestions(Handler& core, http::Request&, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    // Runs without the handler's write transaction, unlike accepting all, and its error message
    // goes to the client as it is.
    auto n = ai::RejectPendingTagSuggestions(*h.db);
    if (!n) return w.error(500, n.error().message);
    writeJSON(w, {{"rejected", *n}});
}

void ListMarkerSuggestions(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    // The id here is a media item's, read from its own path parameter; the accept and reject
    // routes take a suggestion's id instead.
    auto mediaId = pathID(req, w, "mediaId");
    if (!mediaId) return;
    auto found = ai::ListMarkerSuggestions(*h.db, *mediaId);
    if (!found) return w.error(500, found.error().message);
    ordered_json list = ordered_json::array();
    for (const auto& s : *found) list.push_back(toJSON(s));
    writeJSON(w, list);
}

void AcceptMarkerSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    auto id = pathID(req, w);
    if (!id) return;
    std::string label;
    // The body is decoded before the transaction begins, so a request refused here changes nothing
    // and does not occupy the database's writer.
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("label", label); })) return;
    bool found = false;
    // A second acceptance answers "accepted" as well and adds no marker.
    Status st = h.writeTx([&](db::Connection& conn) -> Status {
        auto accepted = ai::AcceptMarkerSuggestion(conn, *id, label);
        if (!accepted) return accepted.error();
        found = *accepted;
        return OkStatus();
    });
    if (!st) return internalError(w, "AcceptMarkerSuggestion/ai", st.error());
    if (!found) return w.error(404, "not found");
    replyStatus(w, "accepted");
}

void RejectMarkerSuggestion(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    // Shares the reply logic of the tag rejection; only the database function and the tag for the
    // internal error differ.
    rejectOne(h, req, w, ai::RejectMarkerSuggestion, "RejectMarkerSuggestion/ai");
}

}  // namespace mavlet::api
