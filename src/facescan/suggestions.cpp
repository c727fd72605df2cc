/*
 * Backs the review of suggested persons. A suggestion is read from tag_suggestions, and a decision
 * on it becomes a new status and, when confirmed or reassigned, a link in media_persons. The
 * functions that take a connection write link and status separately and open no transaction
 * themselves, so the caller must supply one to keep the two together. A missing suggestion is
 * reported as a value of its own, apart from a database error. Pairs of auto-detected persons that
 * may be the same, the job list and the scan queue are handled here too.
 */
#include "facescan/suggestions.h"

#include "db/writer.h"
#include <sqlite3.h>

#include <set>
#include <utility>

namespace mavlet::facescan {
namespace {

// Typed reads of one column; false when the value is not of the type, so a
// row is read like a scan that stops at its first unreadable column.
bool readInt(const db::Row& r, int col, int64_t& out) {
    if (r.type(col) != SQLITE_INTEGER) return false;
    out = r.int64(col);
    return true;
}
bool readReal(const db::Row& r, int col, double& out) {
    // SQLite may hold a whole number such as 1 as an integer, so both numeric types pass.
    if (r.type(col) != SQLITE_INTEGER && r.type(col) != SQLITE_FLOAT) return false;
    out = r.real(col);
    return true;
}
bool readText(const db::Row& r, int col, std::string& out) {
    if (r.isNull(col)) return false;
    out = r.text(col);
    return true;
}

// The column order must match the SELECT in ListPersonSuggestions. Reading ends at the first bad
// column and later fields keep their defaults: a NULL created_at leaves the person name, title and
// thumbnail unset while id to status are filled. The thumbnail may be NULL, so its part of the
// chain is true whatever it holds.
PersonSuggestion readSuggestionRow(const db::Row& r) {
    PersonSuggestion s;
    // Not a status: the chain stops at the first value that cannot be read.
    (void)(readInt(r, 0, s.ID) && readInt(r, 1, s.MediaID) && readInt(r, 2, s.PersonID) &&
           readReal(r, 3, s.Confidence) && readText(r, 4, s.Status) && readText(r, 5, s.CreatedAt) &&
           readText(r, 6, s.PersonName) && readText(r, 7, s.MediaTitle) && (s.ThumbPath = r.optText(8), true));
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
MergeCandidate readMergeRow(const db::Row& r) {
    return MergeCandidate{r.int64(0), r.text(1), r.optText(2), r.int64(3), r.text(4), r.optText(5)};
}

// The larger id is on the b side, which rules out a person paired with itself and the same pair
// turned round. Persons 3 and 7 both linked to items 10 and 11 join twice; DISTINCT leaves one
// row.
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

// The joins leave out a suggestion whose person or media row is gone, though
// CountPersonSuggestions still counts it. Equal confidences are ordered by id.
Result<std::vector<PersonSuggestion>> ListPersonSuggestions(db::Database& database, const std::string& status) {
    std::vector<PersonSuggestion> out;
    Status st = database.Query(
        "SELECT ts.id, ts.media_id, ts.person_id, ts.confidence, ts.status, ts.created_at, p.name, "
        "COALESCE(NULLIF(m.display_title, ''), m.original_name), m.thumb_path "
        "FROM tag_suggestions ts JOIN persons p ON p.id = ts.person_id JOIN media m ON m.id = ts.media_id "
        "WHERE ts.status = ? ORDER BY ts.confidence DESC, ts.id",
        [&](const db::Row& r) { out.push_back(readSuggestionRow(r)); }, status);
    if (!st) return st.error();
    return out;
}

// Each comparison is 1 or 0, so the sums are counts: two open and one rejected row give 0, 2 and
// 1. On an empty table SUM is NULL, which COALESCE turns into 0.
Result<SuggestionCounts> CountPersonSuggestions(db::Database& database) {
    SuggestionCounts counts;
    Status st = database.Query(
        "SELECT COALESCE(SUM(status = 'confirmed'), 0), COALESCE(SUM(status = 'open'), 0), "
        "COALESCE(SUM(status = 'rejected'), 0) FROM tag_suggestions",
        [&](const db::Row& r) {
            counts.Confirmed = r.int64(0);
            counts.Open = r.int64(1);
            counts.Rejected = r.int64(2);
        });
    if (!st) return st.error();
    return counts;
}

// Accepts a suggestion of any status, so a rejected one can still be confirmed; false means that
// the id does not exist.
Result<bool> ConfirmPersonSuggestion(db::Connection& conn, int64_t id) {
    auto s = readSuggestion(conn, id);
    if (!s) return s.error();
    if (!*s) return false;
    if (Status link = linkPerson(conn, (*s)->mediaId, (*s)->personId); !link) return link.error();
    if (Status mark = markConfirmed(conn, id); !mark) return mark.error();
    return true;
}

Result<bool> RejectPersonSuggestion(db::Database& database, int64_t id) {
    auto r = database.Writer().Exec("UPDATE tag_suggestions SET status = 'rejected' WHERE id = ?", id);
    if (!r) return r.error();
    return r->changes > 0;
}

// Both lookups come before the first write, so NoSuggestion and NoPerson leave the data untouched.
// Moving a suggestion from person 4 to 9 links 9 to the item and stores 9 in the row.
Result<ReassignOutcome> ReassignPersonSuggestion(db::Connection& conn, int64_t id, int64_t personId) {
    auto s = readSuggestion(conn, id);
    if (!s) return s.error();
    if (!*s) return ReassignOutcome::NoSuggestion;
    auto person = personExists(conn, personId);
    if (!person) return person.error();
    if (!*person) return ReassignOutcome::NoPerson;
    if (Status link = linkPerson(conn, (*s)->mediaId, personId); !link) return link.error();
    auto r = conn.Exec("UPDATE tag_suggestions SET status = 'confirmed', person_id = ? WHERE id = ?", personId, id);
    if (!r) return r.error();
    return ReassignOutcome::Done;
}

// Returns how many were confirmed in this call. An id given twice counts once, because it is no
// longer open the second time: ids 5, 5 and 8 with 5 open and 8 rejected give 1.
Result<int64_t> ConfirmOpenPersonSuggestions(db::Connection& conn, const std::vector<int64_t>& ids) {
    int64_t confirmed = 0;
    for (int64_t id : ids) {
        // Only open ones: a reviewed suggestion keeps its decision.
        auto s = readSuggestion(conn, id, /*onlyOpen=*/true);
        if (!s) return s.error();
        if (!*s) continue;
        if (Status link = linkPerson(conn, (*s)->mediaId, (*s)->personId); !link) return link.error();
        if (Status mark = markConfirmed(conn, id); !mark) return mark.error();
        ++confirmed;
    }
    return confirmed;
}

Result<MergeCandidates> FindMergeCandidates(db::Database& database, int perRule) {
    MergeCandidates out;
    std::set<std::pair<int64_t, int64_t>> listed;
    Status shared = database.Query(
        kSharedMediaPairs,
        [&](const db::Row& r) {
            // Both queries put the smaller id first, so the pair can serve as a key across them.
            listed.emplace(r.int64(0), r.int64(3));
            out.Pairs.push_back(readMergeRow(r));
        },
        perRule);
    if (!shared) return shared.error();

    // The portrait rule only adds: its failure keeps the pairs found so far.
    std::vector<MergeCandidate> byPortrait;
    // perRule limits the rows before listed ones are dropped: at 10, with 4 of them already
    // listed, at most 6 are added. They wait in byPortrait so that a query failing midway adds
    // none.
    Status portrait = database.Query(
        kSharedPortraitPairs,
        [&](const db::Row& r) {
            if (!listed.count({r.int64(0), r.int64(3)})) byPortrait.push_back(readMergeRow(r));
        },
        perRule);
    if (!portrait) {
        out.PortraitError = portrait.error();
    } else {
        for (auto& m : byPortrait) out.Pairs.push_back(std::move(m));
    }
    return out;
}

// Removes the 'done' marks, so the next full scan takes all media not deleted; suggestions and
// persons stay.
Status ClearScanQueue(db::Database& database) {
    auto cleared = database.Writer().Exec("DELETE FROM scan_queue");
    if (!cleared) return cleared.error();
    return OkStatus();
}

// finished_at is read as optional because a face scan fills it in only when its run ends.
Result<std::vector<QueuedJob>> RecentJobs(db::Database& database, int limit) {
    std::vector<QueuedJob> out;
    Status st = database.Query(
        "SELECT id, job_type, status, progress_current, progress_total, created_at, finished_at "
        "FROM job_queue ORDER BY id DESC LIMIT ?",
        [&](const db::Row& r) {
            out.push_back(QueuedJob{r.int64(0), r.text(1), r.text(2), r.int64(3), r.int64(4), r.text(5), r.optText(6)});
        },
        limit);
    if (!st) return st.error();
    return out;
}

}  // namespace mavlet::facescan
