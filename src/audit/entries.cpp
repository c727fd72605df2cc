/*
 * Reads the audit log in pages and replaces the details of entries with kRedacted, either one
 * entry by id or a whole action at once. The redactions delete no rows: action, object and
 * timestamp stay, so a redacted entry still shows in the listing. Each redaction inserts its own
 * audit row on the same connection as its update.
 */
#include "applog/applog.h"
#include "audit/audit.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::audit {

Result<Page> List(db::Database& database, int64_t limit, int64_t offset) {
    Page page;
    Status st = database.Query(
        "SELECT id, action, object_type, object_id, details, timestamp FROM audit_log "
        "ORDER BY timestamp DESC LIMIT ? OFFSET ?",
        [&](const db::Row& r) {
            page.entries.push_back({r.int64(0), r.text(1), r.text(2), r.optInt64(3), r.optText(4), r.text(5)});
        },
        limit, offset);
    if (!st) return st.error();
    auto total = database.QueryInt("SELECT COUNT(*) FROM audit_log");
    // A failed count gives a total of 0, and the entries already read are still returned.
    page.total = total ? total->value_or(0) : 0;
    return page;
}

// A redaction and the row that records it are one transaction: no details
// are replaced without a trace.
Result<std::optional<std::string>> Redact(db::Database& database, int64_t id) {
    std::optional<std::string> action;
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        auto found = conn.QueryText("SELECT action FROM audit_log WHERE id = ?", id);
        if (!found) return found.error();
        action = *found;
        // An unknown id ends the transaction without a change or a log row, and the caller gets
        // nullopt rather than an error.
        if (!action) return OkStatus();
        auto updated = conn.Exec("UPDATE audit_log SET details = ? WHERE id = ?", kRedacted, id);
        if (!updated) return updated.error();
        return InsertUnchained(
            conn, "audit_redact", "audit_log", id,
            strprintf("redacted entry %lld (action=%s)", static_cast<long long>(id), action->c_str()));
    });
    if (!st) return st.error();
    return action;
}

bool BulkRedactable(std::string_view action) {
    for (std::string_view allowed :
         {"fixity_fail", "fixity_recovered", "fixity_check", "nsfw_classified", "age_estimated"}) {
        if (action == allowed) return true;
    }
    return false;
}

Result<BulkResult> RedactBulk(db::Database& database, std::string_view action) {
    BulkResult result;
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        auto eligible =
            conn.QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = ? AND details != ?", action, kRedacted);
        if (!eligible) return eligible.error();
        result.eligible = eligible->value_or(0);
        // Same condition as the count above, so entries already redacted are skipped and a second
        // run changes 0. In SQL a NULL compared with != is not true, so entries without details
        // are left out too.
        auto updated = conn.Exec("UPDATE audit_log SET details = ? WHERE action = ? AND details != ?", kRedacted,
                                 action, kRedacted);
        if (!updated) return updated.error();
        result.count = updated->changes;
        // Recorded even when nothing matched, with a count of 0.
        return InsertUnchained(conn, "audit_redact_bulk", "audit_log", std::nullopt,
                               strprintf("bulk-redacted %lld entries of action=%s",
                                         static_cast<long long>(result.count), std::string(action).c_str()));
    });
    if (!st) return st.error();
    return result;
}

}  // namespace mavlet::audit
