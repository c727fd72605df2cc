#include "api/ai/person_suggestions.h"

#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/core/reply.h"
#include "applog/applog.h"

namespace mavlet::api {
namespace {

constexpr int kMergePairsPerRule = 200;
constexpr int kRecentJobs = 20;

// Typed reads of one column; false when the value is not of the type, so a
// row is read like a scan that stops at its first unreadable column.
bool readInt(const db::Row& r, int col, int64_t& out) {
    if (r.type(col) != SQLITE_INTEGER) return false;
    out = r.int64(col);
    return true;
}
bool readReal(const db::Row& r, int col, double& out) {
    if (r.type(col) != SQLITE_INTEGER && r.type(col) != SQLITE_FLOAT) return false;
    out = r.real(col);
    return true;
}
bool readText(const db::Row& r, int col, std::string& out) {
    if (r.isNull(col)) return false;
    out = r.text(col);
    return true;
}

// One suggestion row as listed: a value that cannot be read leaves it and the
// fields after it empty, and the row is still listed.
ordered_json tagSuggestionJSON(const db::Row& r) {
    int64_t id = 0, mediaId = 0, personId = 0;
    double confidence = 0;
    std::string status, createdAt, personName, mediaTitle;
    std::optional<std::string> thumb;
    // Not a status: the chain stops at the first value that cannot be read.
    (void)(readInt(r, 0, id) && readInt(r, 1, mediaId) && readInt(r, 2, personId) && readReal(r, 3, confidence) &&
           readText(r, 4, status) && readText(r, 5, createdAt) && readText(r, 6, personName) &&
           readText(r, 7, mediaTitle) && (thumb = r.optText(8), true));
    ordered_json s;
    s["id"] = id;
    s["media_id"] = mediaId;
    s["person_id"] = personId;
    s["confidence"] = confidence;
    s["status"] = status;
    s["created_at"] = createdAt;
    if (!personName.empty()) s["person_name"] = personName;
    if (!mediaTitle.empty()) s["media_title"] = mediaTitle;
    if (thumb) s["thumb_path"] = *thumb;
    return s;
}

// Links the person to the media item as confirmed and auto-tagged; a link
// that already exists stays as it is.
Status linkPerson(db::Connection& conn, int64_t mediaId, int64_t personId) {
    auto r = conn.Exec(
        "INSERT OR IGNORE INTO media_persons (media_id, person_id, confirmed, auto_tagged) VALUES (?, ?, 1, 1)",
        mediaId, personId);
    if (!r) return r.error();
    return OkStatus();
}

Status markConfirmed(db::Connection& conn, int64_t id) {
    auto r = conn.Exec("UPDATE tag_suggestions SET status = 'confirmed' WHERE id = ?", id);
    if (!r) return r.error();
    return OkStatus();
}

struct SuggestionRef {
    int64_t mediaId = 0;
    int64_t personId = 0;
};

// The suggestion's media item and person; `onlyOpen` passes over the others.
Result<std::optional<SuggestionRef>> readSuggestion(db::Connection& conn, int64_t id, bool onlyOpen = false) {
    std::optional<SuggestionRef> out;
    Status st = conn.Query(
        onlyOpen ? "SELECT media_id, person_id FROM tag_suggestions WHERE id = ? AND status = 'open'"
                 : "SELECT media_id, person_id FROM tag_suggestions WHERE id = ?",
        [&](const db::Row& r) {
            out = SuggestionRef{r.int64(0), r.int64(1)};
            return false;
        },
        id);
    if (!st) return st.error();
    return out;
}

Result<bool> personExists(db::Connection& conn, int64_t personId) {
    auto n = conn.QueryInt("SELECT 1 FROM persons WHERE id = ?", personId);
    if (!n) return n.error();
    return n->has_value();
}

// Columns: A's id, name, portrait, then B's.
ordered_json mergeSuggestionJSON(const db::Row& r) {
    ordered_json m;
    m["person_a_id"] = r.int64(0);
    m["person_a_name"] = r.text(1);
    m["person_a_img"] = textOrNull(r, 2);
    m["person_b_id"] = r.int64(3);
    m["person_b_name"] = r.text(4);
    m["person_b_img"] = textOrNull(r, 5);
    return m;
}

constexpr const char* kSharedMediaPairs =
    "SELECT DISTINCT a.id, a.name, a.profile_image_path, b.id, b.name, b.profile_image_path "
    "FROM media_persons la "
    "JOIN media_persons lb ON lb.media_id = la.media_id AND lb.person_id > la.person_id "
    "JOIN persons a ON a.id = la.person_id "
    "JOIN persons b ON b.id = lb.person_id "
    "WHERE a.auto_detected = 1 AND b.auto_detected = 1 "
    "ORDER BY a.name, b.name, a.id, b.id LIMIT ?";

constexpr const char* kSharedPortraitPairs =
    "SELECT a.id, a.name, a.profile_image_path, b.id, b.name, b.profile_image_path "
    "FROM persons a JOIN persons b ON b.profile_image_path = a.profile_image_path AND b.id > a.id "
    "WHERE a.auto_detected = 1 AND b.auto_detected = 1 AND a.profile_image_path IS NOT NULL "
    "ORDER BY a.id, b.id LIMIT ?";

}  // namespace

void ListTagSuggestions(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string status = req.query("status");
    if (status.empty()) status = "open";
    ordered_json list = ordered_json::array();
    // Trashed media are listed too: their suggestions wait for a restore.
    Status st = h.db->Query(
        "SELECT ts.id, ts.media_id, ts.person_id, ts.confidence, ts.status, ts.created_at, p.name, "
        "COALESCE(NULLIF(m.display_title, ''), m.original_name), m.thumb_path "
        "FROM tag_suggestions ts JOIN persons p ON p.id = ts.person_id JOIN media m ON m.id = ts.media_id "
        "WHERE ts.status = ? ORDER BY ts.confidence DESC, ts.id",
        [&](const db::Row& r) { list.push_back(tagSuggestionJSON(r)); }, status);
    if (!st) return internalError(w, "ListTagSuggestions", st.error());
    writeJSON(w, list);
}

void GetSuggestionStats(Handler& h, http::Request&, http::ResponseWriter& w) {
    int64_t confirmed = 0, open = 0, rejected = 0;
    Status st = h.db->Query(
        "SELECT COALESCE(SUM(status = 'confirmed'), 0), COALESCE(SUM(status = 'open'), 0), "
        "COALESCE(SUM(status = 'rejected'), 0) FROM tag_suggestions",
        [&](const db::Row& r) {
            confirmed = r.int64(0);
            open = r.int64(1);
            rejected = r.int64(2);
        });
    if (!st) return internalError(w, "GetSuggestionStats", st.error());
    writeJSON(w, {{"confirmed", confirmed}, {"open", open}, {"rejected", rejected}});
}

void ConfirmSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool found = false;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto s = readSuggestion(conn, *id);
        if (!s) return s.error();
        if (!*s) return OkStatus();
        found = true;
        if (Status link = linkPerson(conn, (*s)->mediaId, (*s)->personId); !link) return link;
        // Whatever it was before: a rejected suggestion can still be confirmed.
        return markConfirmed(conn, *id);
    });
    if (!st) return internalError(w, "ConfirmSuggestion", st.error());
    if (!found) return w.error(404, "not found");
    replyStatus(w, "confirmed");
}

void RejectSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // An unknown id rejects nothing and answers 404, as a confirmation does;
    // a link made by an earlier confirmation stays.
    auto r = h.db->Exec("UPDATE tag_suggestions SET status = 'rejected' WHERE id = ?", *id);
    if (!r) return internalError(w, "RejectSuggestion", r.error());
    if (r->changes == 0) return w.error(404, "not found");
    replyStatus(w, "rejected");
}

void ReassignSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    constexpr const char* kBadBody = "invalid json or missing person_id";
    int64_t personId = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("person_id", personId); }, kBadBody)) return;
    if (personId == 0) return w.error(400, kBadBody);

    enum class Outcome { Done, NoSuggestion, NoPerson } outcome = Outcome::Done;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto s = readSuggestion(conn, *id);
        if (!s) return s.error();
        if (!*s) {
            outcome = Outcome::NoSuggestion;
            return OkStatus();
        }
        auto person = personExists(conn, personId);
        if (!person) return person.error();
        if (!*person) {
            outcome = Outcome::NoPerson;
            return OkStatus();
        }
        if (Status link = linkPerson(conn, (*s)->mediaId, personId); !link) return link;
        auto r = conn.Exec("UPDATE tag_suggestions SET status = 'confirmed', person_id = ? WHERE id = ?", personId,
                           *id);
        if (!r) return r.error();
        return OkStatus();
    });
    if (!st) return internalError(w, "ReassignSuggestion", st.error());
    if (outcome == Outcome::NoSuggestion) return w.error(404, "not found");
    if (outcome == Outcome::NoPerson) return w.error(404, "person not found");
    replyStatus(w, "reassigned");
}

void BulkConfirmSuggestions(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("ids", ids); })) return;
    int64_t confirmed = 0;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        confirmed = 0;
        for (int64_t id : ids) {
            // Only open ones: a reviewed suggestion keeps its decision.
            auto s = readSuggestion(conn, id, /*onlyOpen=*/true);
            if (!s) return s.error();
            if (!*s) continue;
            if (Status link = linkPerson(conn, (*s)->mediaId, (*s)->personId); !link) return link;
            if (Status mark = markConfirmed(conn, id); !mark) return mark;
            ++confirmed;
        }
        return OkStatus();
    });
    if (!st) return internalError(w, "BulkConfirmSuggestions", st.error());
    writeJSON(w, {{"confirmed", confirmed}});
}

void ListMergeSuggestions(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    std::set<std::pair<int64_t, int64_t>> listed;
    Status shared = h.db->Query(
        kSharedMediaPairs,
        [&](const db::Row& r) {
            listed.emplace(r.int64(0), r.int64(3));
            list.push_back(mergeSuggestionJSON(r));
        },
        kMergePairsPerRule);
    if (!shared) return internalError(w, "ListMergeSuggestions", shared.error());

    // The portrait rule only adds: its failure keeps the pairs found so far.
    ordered_json byPortrait = ordered_json::array();
    Status portrait = h.db->Query(
        kSharedPortraitPairs,
        [&](const db::Row& r) {
            if (!listed.count({r.int64(0), r.int64(3)})) byPortrait.push_back(mergeSuggestionJSON(r));
        },
        kMergePairsPerRule);
    if (!portrait) {
        LOGF("WARNING: merge suggestions by portrait: %s", portrait.error().message.c_str());
    } else {
        for (auto& m : byPortrait) list.push_back(std::move(m));
    }
    writeJSON(w, list);
}

void ListJobs(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, job_type, status, progress_current, progress_total, created_at, finished_at "
        "FROM job_queue ORDER BY id DESC LIMIT ?",
        [&](const db::Row& r) {
            ordered_json job;
            job["id"] = r.int64(0);
            job["job_type"] = r.text(1);
            job["status"] = r.text(2);
            job["progress_current"] = r.int64(3);
            job["progress_total"] = r.int64(4);
            job["created_at"] = r.text(5);
            job["finished_at"] = textOrNull(r, 6);
            list.push_back(std::move(job));
        },
        kRecentJobs);
    if (!st) return internalError(w, "ListJobs", st.error());
    writeJSON(w, list);
}

}  // namespace mavlet::api
