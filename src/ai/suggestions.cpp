/*
 * Lists tag and marker suggestions and records the decisions on them in their status column; no
 * suggestion is deleted here. Rejecting is a single UPDATE through the database's writer.
 * Accepting takes several statements on a connection the caller supplies, first the tag link or
 * marker, then the status. The caller's transaction has to hold these together and be rolled back
 * on an error.
 */
#include "ai/suggestions.h"

#include <cmath>

#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::ai {
namespace {

// Reads by position, so the column order must match the SELECT in ListTagSuggestions.
StoredTagSuggestion readTagSuggestion(const db::Row& r) {
    StoredTagSuggestion s;
    s.ID = r.int64(0);
    s.MediaID = r.int64(1);
    s.TagID = r.int64(2);
    s.Confidence = r.real(3);
    s.Source = r.text(4);
    s.Status = r.text(5);
    s.CreatedAt = r.text(6);
    s.TagName = r.text(7);
    s.TagColor = r.optText(8);
    s.TagSolid = r.int64(9) == 1;
    s.TagTextColor = r.optText(10);
    s.MediaTitle = r.text(11);
    s.ThumbPath = r.optText(12);
    return s;
}

// Links the suggestion's tag (an existing link stays) and marks it accepted.
Status acceptTag(db::Connection& conn, int64_t id, int64_t mediaId, int64_t tagId) {
    auto link = conn.Exec("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", mediaId, tagId);
    if (!link) return link.error();
    // If this fails, the link above has already been written, and only the caller's rollback takes
    // it back.
    auto mark = conn.Exec("UPDATE ai_tag_suggestions SET status = 'accepted' WHERE id = ?", id);
    if (!mark) return mark.error();
    return OkStatus();
}

// Whether the statement on `id` changed a row.
Result<bool> changedOne(db::Database& database, const char* sql, int64_t id) {
    auto r = database.Writer().Exec(sql, id);
    if (!r) return r.error();
    // SQLite counts a matched row as changed even when the value stays the same, so rejecting a
    // suggestion twice gives true both times. False means that no row has this id.
    return r->changes > 0;
}

}  // namespace

// The inner joins need both the tag and the media row. There is no test for trashed media, so
// suggestions for those are listed too.
Result<std::vector<StoredTagSuggestion>> ListTagSuggestions(db::Database& database, const std::string& status) {
    std::vector<StoredTagSuggestion> out;
    Status st = database.Query(
        "SELECT ats.id, ats.media_id, ats.tag_id, ats.confidence, ats.source, ats.status, ats.created_at, "
        "t.name as tag_name, t.color as tag_color, COALESCE(t.solid, 0) as tag_solid, "
        "t.text_color as tag_text_color, COALESCE(m.display_title, m.original_name) as media_title, m.thumb_path "
        "FROM ai_tag_suggestions ats JOIN tags t ON t.id = ats.tag_id JOIN media m ON m.id = ats.media_id "
        "WHERE ats.status = ? ORDER BY ats.confidence DESC",
        [&](const db::Row& r) { out.push_back(readTagSuggestion(r)); }, status);
    if (!st) return st.error();
    return out;
}

// Counts in the suggestion table alone, without the joins the list needs for names and titles.
Result<int64_t> CountTagSuggestions(db::Database& database, const std::string& status) {
    auto n = database.QueryInt("SELECT COUNT(*) FROM ai_tag_suggestions WHERE status = ?", status);
    if (!n) return n.error();
    return n->value_or(0);
}

// Fetches the item and tag first, as the link needs both. Repeating the call is harmless: the
// existing link is ignored and the status is set to the value it already has.
Result<bool> AcceptTagSuggestion(db::Connection& conn, int64_t id) {
    std::optional<std::pair<int64_t, int64_t>> pair;
    Status read = conn.Query(
        "SELECT media_id, tag_id FROM ai_tag_suggestions WHERE id = ?",
        [&](const db::Row& r) {
            pair = {r.int64(0), r.int64(1)};
            return false;
        },
        id);
    if (!read) return read.error();
    if (!pair) return false;
    if (Status st = acceptTag(conn, id, pair->first, pair->second); !st) return st.error();
    return true;
}

Result<int64_t> AcceptPendingTagSuggestions(db::Connection& conn) {
    struct Pending {
        int64_t id, mediaId, tagId;
    };
    // All pending rows are collected before the first write, because acceptTag changes the very
    // status this SELECT filters on and could disturb a read still under way.
    std::vector<Pending> pending;
    Status read = conn.Query("SELECT id, media_id, tag_id FROM ai_tag_suggestions WHERE status = 'pending'",
                             [&](const db::Row& r) {
                                 pending.push_back({r.int64(0), r.int64(1), r.int64(2)});
                             });
    if (!read) return read.error();
    for (const auto& p : pending) {
        // The first failure ends the run, with earlier suggestions already written; the caller
        // must roll back to get all or nothing.
        if (Status one = acceptTag(conn, p.id, p.mediaId, p.tagId); !one) return one.error();
    }
    // Counts suggestions, not new links: one whose tag was already on the item is included.
    return static_cast<int64_t>(pending.size());
}

// Changes the status whatever it was before. A tag linked by an earlier acceptance stays on the
// item.
Result<bool> RejectTagSuggestion(db::Database& database, int64_t id) {
    return changedOne(database, "UPDATE ai_tag_suggestions SET status = 'rejected' WHERE id = ?", id);
}

// A single statement, so either all pending rows change or none do; accepted ones are not touched.
Result<int64_t> RejectPendingTagSuggestions(db::Database& database) {
    auto r = database.Writer().Exec("UPDATE ai_tag_suggestions SET status = 'rejected' WHERE status = 'pending'");
    if (!r) return r.error();
    return r->changes;
}

Result<std::vector<StoredMarkerSuggestion>> ListMarkerSuggestions(db::Database& database, int64_t mediaID) {
    std::vector<StoredMarkerSuggestion> out;
    Status st = database.Query(
        "SELECT id, timestamp, confidence, source, status, created_at FROM marker_suggestions "
        "WHERE media_id = ? ORDER BY timestamp",
        [&](const db::Row& r) {
            out.push_back(StoredMarkerSuggestion{r.int64(0), r.real(1), r.real(2), r.text(3), r.text(4), r.text(5)});
        },
        mediaID);
    if (!st) return st.error();
    return out;
}

// The value is whole before it is printed, so %.0f has nothing left to round: 95.5 gives "Scene @
// 96s".
std::string DefaultSceneLabel(double timestampSeconds) {
    // nearbyint rounds a tie to the even neighbour (the default rounding mode).
    return strprintf("Scene @ %.0fs", std::nearbyint(timestampSeconds));
}

// Reads the status as well, unlike the tag version: a plain INSERT into markers has no OR IGNORE
// to absorb a repeat. A rejected suggestion can still be accepted.
Result<bool> AcceptMarkerSuggestion(db::Connection& conn, int64_t id, const std::string& label) {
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
        id);
    if (!read) return read.error();
    if (!s) return false;
    // Inside the caller's transaction, so two acceptances never make two
    // markers: the second adds nothing.
    if (s->status == "accepted") return true;
    // Only the label is rounded; the marker keeps the exact time, so 12.4 s is stored as 12.4
    // under "Scene @ 12s".
    const std::string text = label.empty() ? DefaultSceneLabel(s->timestamp) : label;
    auto marker = conn.Exec("INSERT INTO markers (media_id, timestamp_start, label) VALUES (?, ?, ?)", s->mediaId,
                            s->timestamp, text);
    if (!marker) return marker.error();
    // This status is what makes a later call return early, so it must be committed together with
    // the marker.
    auto mark = conn.Exec("UPDATE marker_suggestions SET status = 'accepted' WHERE id = ?", id);
    if (!mark) return mark.error();
    return true;
}

// Changes the status only; a marker made by an earlier acceptance stays.
Result<bool> RejectMarkerSuggestion(db::Database& database, int64_t id) {
    return changedOne(database, "UPDATE marker_suggestions SET status = 'rejected' WHERE id = ?", id);
}

}  // namespace mavlet::ai
