/*
 * Serves the routes for the personal marks of a media item and for the quick-tag slots. Each
 * handler checks its path ids and body before it opens a transaction, so a malformed request never
 * reaches the writer. Writes that can be refused go through writeOr404 with the handler's name as
 * log tag, and values made inside the transaction come out through captured variables that are
 * read only after success. Favourite and organised share toggleFlag, and the two thumbs routes
 * share vote. Deleting a history entry calls the writer directly, because it tells a missing entry
 * by an empty result.
 */
#include "api/library/organize.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "api/core/write_or_404.h"
#include "library/organize.h"
#include "platform/utc_text.h"

namespace mavlet::api {
namespace {

// Toggles a flag of a media item and answers the new value.
void toggleFlag(Handler& h, http::Request& req, http::ResponseWriter& w, library::MediaFlag flag, const char* tag) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t after = 0;
    // The return type has to be spelled out: the callback returns an Error in one place and a
    // Status in the other, so it could not be deduced.
    bool done = writeOr404(h, w, tag, [&](db::Connection& conn, std::string& refusal) -> Status {
        auto now = library::ToggleFlag(conn, *id, flag, refusal);
        if (!now) return now.error();
        after = *now;
        return OkStatus();
    });
    // The column name of the flag doubles as the key of the reply, so one helper serves both
    // routes. The stored number becomes a JSON boolean: 1 gives true, 0 gives false.
    if (done) writeJSON(w, json{{library::FlagColumn(flag), after == 1}});
}

// One vote of `delta` (+1 or -1); answers the counter.
void vote(Handler& h, http::Request& req, http::ResponseWriter& w, int delta, const char* tag) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t counter = 0;
    bool done = writeOr404(h, w, tag, [&](db::Connection& conn, std::string& refusal) -> Status {
        auto c = library::Vote(conn, *id, delta, refusal);
        if (!c) return c.error();
        // The library gives back the counter as it stands after the vote, so the reply needs no
        // second read that another request could get ahead of.
        counter = *c;
        return OkStatus();
    });
    if (done) writeJSON(w, json{{"thumbs_up", counter}});
}

// When this returns nullopt the 400 has already been written, so the caller must return without
// touching the response.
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
    // Both ends are allowed: 0 and 5 pass, -1 and 6 get the 400. A body without a rating leaves
    // the 0 from above, which passes as well.
    if (rating < 0 || rating > 5) return w.error(400, "rating must be 0-5");
    bool done = writeOr404(h, w, "UpdateRating", [&](db::Connection& conn, std::string& refusal) {
        return library::SetRating(conn, *id, rating, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void ToggleFavorite(Handler& h, http::Request& req, http::ResponseWriter& w) {
    toggleFlag(h, req, w, library::MediaFlag::Favorite, "ToggleFavorite");
}

void ToggleOrganized(Handler& h, http::Request& req, http::ResponseWriter& w) {
    toggleFlag(h, req, w, library::MediaFlag::Organized, "ToggleOrganized");
}

void ThumbsUp(Handler& h, http::Request& req, http::ResponseWriter& w) { vote(h, req, w, 1, "ThumbsUp"); }

void ThumbsDown(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Never below 0; the vote is recorded even when the counter stays at 0.
    vote(h, req, w, -1, "ThumbsDown");
}

void GetThumbsHistory(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto history = library::ThumbsHistory(*h.db, *id);
    if (!history) return w.error(500, history.error().message);
    ordered_json list = ordered_json::array();
    for (const auto& entry : *history) {
        ordered_json e;
        e["id"] = entry.ID;
        e["delta"] = entry.Delta;
        e["created_at"] = entry.CreatedAt;
        list.push_back(std::move(e));
    }
    writeJSON(w, list);
}

void UpdateThumbsHistoryEntry(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto entry = entryID(req, w);
    if (!entry) return;
    // Without a created_at in the body this stays empty, skips the check of its form and is handed
    // to SetThumbsEntryTime that way.
    std::optional<std::string> createdAt;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("created_at", createdAt); }, "invalid body"))
        return;
    // Only the stored form, so the history keeps sorting by time.
    if (createdAt && !platform::IsUTCText(*createdAt)) return w.error(400, "invalid created_at");
    bool done = writeOr404(h, w, "UpdateThumbsHistoryEntry", [&](db::Connection& conn, std::string& refusal) {
        return library::SetThumbsEntryTime(conn, *entry, createdAt, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void DeleteThumbsHistoryEntry(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto entry = entryID(req, w);
    if (!entry) return;
    std::optional<int64_t> counter;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        // Two outcomes are kept apart here. An error fails the transaction, while a missing entry
        // is a success that carries no counter.
        auto c = library::DeleteThumbsEntry(conn, *entry);
        if (!c) return c.error();
        counter = *c;
        return OkStatus();
    });
    // The status has to be tested before the counter. A failed transaction can leave the counter
    // empty too, and a database error would then go out as a 404.
    if (!st) return internalError(w, "DeleteThumbsHistoryEntry", st.error());
    if (!counter) return w.error(404, "entry not found");
    writeJSON(w, json{{"thumbs_up", *counter}});
}

void GetQuickTags(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto list = library::ListQuickTags(*h.db);
    if (!list) return w.error(500, list.error().message);
    writeJSON(w, listJSON(*list, toJSON));
}

void SetQuickTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto slot = parseID(req.pathParam("slot"));
    // The test for a missing value must stay first, since the comparisons dereference it. Text
    // that is no number, 0 and 11 all get the same 400.
    if (!slot || *slot < 1 || *slot > 10) return w.error(400, "slot must be 1-10");
    int64_t tagID = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); })) return;
    bool done = writeOr404(h, w, "SetQuickTag", [&](db::Connection& conn, std::string& refusal) {
        return library::SetQuickTag(conn, *slot, tagID, refusal);
    });
    if (done) replyStatus(w, "set");
}

// Matches exactly and by case: "red" is a label, "Red" is not. It stands outside the unnamed
// namespace because the header declares it.
bool isColorLabel(std::string_view text) {
    return std::find(kColorLabels.begin(), kColorLabels.end(), text) != kColorLabels.end();
}

void SetColorLabel(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::string text;  // absent, null and "" all clear the label
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("color_label", text); })) return;
    // The empty text is let through before the lookup, because isColorLabel rejects it although
    // here it is the request to clear.
    if (!text.empty() && !isColorLabel(text)) return w.error(400, "invalid color label");
    // Clearing is passed on as nullopt, so the library call is never given an empty text as a
    // label.
    const std::optional<std::string> label = text.empty() ? std::nullopt : std::optional<std::string>(text);
    bool done = writeOr404(h, w, "SetColorLabel", [&](db::Connection& conn, std::string& refusal) {
        return library::SetColorLabel(conn, *id, label, refusal);
    });
    if (done) replyStatus(w, "updated");
}

}  // namespace mavlet::api
