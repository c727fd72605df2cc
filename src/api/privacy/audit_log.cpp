/*
 * Answers the audit log requests by calling the audit component on the handler's database and
 * shaping its results as JSON. Listing turns one page of entries into objects, verification
 * reports on the chain, and the two redactions have details replaced by entry id or by action. A
 * failed audit call goes to internalError under a name that tells which route, and for
 * verification which stage, went wrong.
 */
#include "api/privacy/audit_log.h"

#include <cstdint>

#include "api/core/reply.h"
#include "audit/audit.h"

namespace mavlet::api {
namespace {

// Reads a number from the query, with the fallback for a missing, unparsable or out-of-range
// value. Nothing is clamped: limit=5000 gives the default 50, not 1000.
int64_t queryNumber(const http::Request& req, std::string_view name, int64_t fallback, int64_t min, int64_t max) {
    const std::string text = req.query(name);
    if (text.empty()) return fallback;
    auto value = parseID(text);
    if (!value || *value < min || *value > max) return fallback;
    return *value;
}

ordered_json entryJSON(const audit::AuditEntry& e) {
    ordered_json j;
    j["id"] = e.ID;
    j["action"] = e.Action;
    j["object_type"] = e.ObjectType;
    // An absent object id or details text goes out as null, so the key is there in each entry.
    j["object_id"] = e.ObjectID ? ordered_json(*e.ObjectID) : ordered_json(nullptr);
    j["details"] = e.Details ? ordered_json(*e.Details) : ordered_json(nullptr);
    j["timestamp"] = e.Timestamp;
    return j;
}

}  // namespace

void ListAuditLog(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const int64_t limit = queryNumber(req, "limit", 50, 1, 1000);
    const int64_t offset = queryNumber(req, "offset", 0, 0, INT64_MAX);
    auto page = audit::List(*h.db, limit, offset);
    if (!page) return internalError(w, "ListAuditLog", page.error());
    ordered_json entries = ordered_json::array();
    for (const auto& e : page->entries) entries.push_back(entryJSON(e));
    // The members in key order, as every map reply has them; the entries keep their field order.
    ordered_json reply;
    reply["entries"] = std::move(entries);
    reply["limit"] = limit;
    reply["offset"] = offset;
    reply["total"] = page->total;
    writeJSON(w, reply);
}

void VerifyAuditChain(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto result = audit::Verify(*h.db);
    // The failure has to be ruled out first, since the report is dereferenced without a further
    // check below.
    if (result.failure) {
        const bool count = result.failure->stage == audit::VerifyStage::Count;
        return internalError(w, count ? "VerifyAuditChain/count" : "VerifyAuditChain/query", result.failure->error);
    }
    const audit::ChainReport& report = *result.report;
    // Called for an intact chain too, not only a broken one. The reply is built from the report
    // made before this call, so a row added here is not in its counts.
    audit::RecordBreak(*h.db, report);
    ordered_json j;
    j["verified"] = report.Verified;
    j["total_rows"] = report.TotalRows;
    j["checked_rows"] = report.CheckedRows;
    // Zero stands for no break, and the key is then left out, as errors is when there are none.
    if (report.FirstBreak != 0) j["first_break"] = report.FirstBreak;
    if (!report.Errors.empty()) j["errors"] = report.Errors;
    writeJSON(w, j);
}

void RedactAuditEntry(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto action = audit::Redact(*h.db, *id);
    if (!action) return internalError(w, "RedactAuditEntry", action.error());
    // Two levels of result: the outer one failing is a database error (500 path above), the inner
    // one being empty means no entry has this id.
    if (!action->has_value()) return w.error(404, "entry not found");
    writeJSON(
        w,
        {{"status", "redacted"}, {"id", *id}, {"note", "Details replaced; row + hash chain preserved (ISO 27037)."}});
}

void RedactAuditEntriesBulk(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string action = req.query("action");
    if (action.empty()) return w.error(400, "action query parameter required");
    // Checked before anything is redacted, because the action text comes straight from the query
    // and selects the rows.
    if (!audit::BulkRedactable(action)) return w.error(400, "action not in redact allow-list");
    auto result = audit::RedactBulk(*h.db, action);
    if (!result) return internalError(w, "RedactAuditEntriesBulk", result.error());
    writeJSON(w, {{"status", "redacted"},
                  {"action", action},
                  {"count", result->count},
                  {"eligible", result->eligible},
                  {"note", "Rows + hash chain preserved (ISO 27037)."}});
}

}  // namespace mavlet::api
