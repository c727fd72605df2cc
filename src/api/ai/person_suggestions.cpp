/*
 * Serves the review of person suggestions, the proposed merges of persons and the list of recent
 * jobs. The lists share one path: query, convert each row with the toJSON overload for its type,
 * and answer an array, which is [] when nothing was found. Confirming, reassigning and bulk
 * confirming each run in one write transaction whose lambda copies its result into a local
 * variable, and the reply is chosen only after the transaction has succeeded.
 */
#include "api/ai/person_suggestions.h"

#include <string>
#include <vector>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "facescan/suggestions.h"

namespace mavlet::api {
namespace {

constexpr int kMergePairsPerRule = 200;
constexpr int kRecentJobs = 20;

// A value the row could not give is left out of the listed record.
ordered_json toJSON(const facescan::PersonSuggestion& p) {
    ordered_json s;
    s["id"] = p.ID;
    s["media_id"] = p.MediaID;
    s["person_id"] = p.PersonID;
    s["confidence"] = p.Confidence;
    s["status"] = p.Status;
    s["created_at"] = p.CreatedAt;
    // Name and title count as absent when empty, but the thumbnail path only when its optional is
    // unset: a path that is set but empty is still listed.
    if (!p.PersonName.empty()) s["person_name"] = p.PersonName;
    if (!p.MediaTitle.empty()) s["media_title"] = p.MediaTitle;
    if (p.ThumbPath) s["thumb_path"] = *p.ThumbPath;
    return s;
}

// Keeps the key in the record and gives null for a missing text, unlike the suggestion record,
// which drops the key. A job without a finish time thus has finished_at null.
ordered_json nullableText(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json();
}

ordered_json toJSON(const facescan::MergeCandidate& c) {
    ordered_json m;
    m["person_a_id"] = c.AID;
    m["person_a_name"] = c.AName;
    m["person_a_img"] = nullableText(c.AImage);
    m["person_b_id"] = c.BID;
    m["person_b_name"] = c.BName;
    m["person_b_img"] = nullableText(c.BImage);
    return m;
}

ordered_json toJSON(const facescan::QueuedJob& j) {
    ordered_json job;
    job["id"] = j.ID;
    job["job_type"] = j.JobType;
    job["status"] = j.Status;
    job["progress_current"] = j.ProgressCurrent;
    job["progress_total"] = j.ProgressTotal;
    job["created_at"] = j.CreatedAt;
    job["finished_at"] = nullableText(j.FinishedAt);
    return job;
}

}  // namespace

void ListTagSuggestions(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string status = req.query("status");
    // Without a status only the open suggestions are asked for; any other value goes to the query
    // unchanged.
    if (status.empty()) status = "open";
    auto found = facescan::ListPersonSuggestions(*h.db, status);
    if (!found) return internalError(w, "ListTagSuggestions", found.error());
    ordered_json list = ordered_json::array();
    for (const auto& s : *found) list.push_back(toJSON(s));
    writeJSON(w, list);
}

void GetSuggestionStats(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto counts = facescan::CountPersonSuggestions(*h.db);
    if (!counts) return internalError(w, "GetSuggestionStats", counts.error());
    writeJSON(w, {{"confirmed", counts->Confirmed}, {"open", counts->Open}, {"rejected", counts->Rejected}});
}

void ConfirmSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool found = false;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto confirmed = facescan::ConfirmPersonSuggestion(conn, *id);
        if (!confirmed) return confirmed.error();
        // An unknown id is no failure of the transaction: the lambda still returns OK, and the
        // flag carries the answer out so that the handler can reply 404.
        found = *confirmed;
        return OkStatus();
    });
    // The status has to be tested before the flag, because after a failed transaction the flag
    // says nothing reliable about the suggestion.
    if (!st) return internalError(w, "ConfirmSuggestion", st.error());
    if (!found) return w.error(404, "not found");
    replyStatus(w, "confirmed");
}

void RejectSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // An unknown id rejects nothing and answers 404, as a confirmation does.
    auto rejected = facescan::RejectPersonSuggestion(*h.db, *id);
    if (!rejected) return internalError(w, "RejectSuggestion", rejected.error());
    if (!*rejected) return w.error(404, "not found");
    replyStatus(w, "rejected");
}

void ReassignSuggestion(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    constexpr const char* kBadBody = "invalid json or missing person_id";
    int64_t personId = 0;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("person_id", personId); }, kBadBody))
        return;
    // The variable starts at 0, so a body without the field and one with an explicit 0 both end
    // here, with the same text as an undecodable body.
    if (personId == 0) return w.error(400, kBadBody);

    using Outcome = facescan::ReassignOutcome;
    Outcome outcome = Outcome::Done;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto done = facescan::ReassignPersonSuggestion(conn, *id, personId);
        if (!done) return done.error();
        outcome = *done;
        return OkStatus();
    });
    // This test must come first: outcome starts as Done and keeps that value when the lambda fails
    // early, so a failure would otherwise be answered as "reassigned".
    if (!st) return internalError(w, "ReassignSuggestion", st.error());
    if (outcome == Outcome::NoSuggestion) return w.error(404, "not found");
    if (outcome == Outcome::NoPerson) return w.error(404, "person not found");
    replyStatus(w, "reassigned");
}

void BulkConfirmSuggestions(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("ids", ids); })) return;
    int64_t confirmed = 0;
    // All ids share one transaction, so an error part-way confirms none of them.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto n = facescan::ConfirmOpenPersonSuggestions(conn, ids);
        if (!n) return n.error();
        confirmed = *n;
        return OkStatus();
    });
    if (!st) return internalError(w, "BulkConfirmSuggestions", st.error());
    // Reports the number returned by the confirmation, not the number of ids sent.
    writeJSON(w, {{"confirmed", confirmed}});
}

void ListMergeSuggestions(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto found = facescan::FindMergeCandidates(*h.db, kMergePairsPerRule);
    if (!found) return internalError(w, "ListMergeSuggestions", found.error());
    // A failed portrait comparison is only logged; the pairs that were found are still listed, so
    // the client cannot tell from the reply that some may be absent.
    if (found->PortraitError) {
        LOGF("WARNING: merge suggestions by portrait: %s", found->PortraitError->message.c_str());
    }
    ordered_json list = ordered_json::array();
    for (const auto& c : found->Pairs) list.push_back(toJSON(c));
    writeJSON(w, list);
}

void ListJobs(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto jobs = facescan::RecentJobs(*h.db, kRecentJobs);
    if (!jobs) return internalError(w, "ListJobs", jobs.error());
    ordered_json list = ordered_json::array();
    for (const auto& j : *jobs) list.push_back(toJSON(j));
    writeJSON(w, list);
}

}  // namespace mavlet::api
