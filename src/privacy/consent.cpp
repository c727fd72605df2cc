/*
 * Keeps consent as a log of rows in which a row without revoked_at is open. A grant inserts an
 * open row; a revocation closes the open rows of the type and adds a row with granted 0 that is
 * closed from the start. ConsentGranted reads open rows alone, so closing a row is what withdraws
 * consent, whether RevokeConsent or the expiry does it.
 */
#include <ctime>

#include "audit/audit.h"
#include "db/writer.h"
#include "platform/utc_text.h"
#include "privacy/privacy.h"

namespace mavlet::privacy {

Result<std::vector<ConsentEntry>> ListConsent(db::Database& database) {
    std::vector<ConsentEntry> list;
    Status st = database.Query(
        "SELECT id, consent_type, granted, granted_at, revoked_at, timestamp FROM consent_log ORDER BY timestamp DESC",
        [&](const db::Row& r) {
            list.push_back({r.int64(0), r.text(1), r.int64(2) == 1, r.optText(3), r.optText(4), r.text(5)});
        });
    if (!st) return st.error();
    return list;
}

Status GrantConsent(db::Connection& conn, std::string_view consentType) {
    auto inserted = conn.Exec(
        "INSERT INTO consent_log (consent_type, granted, granted_at) "
        "VALUES (?, 1, strftime('%Y-%m-%dT%H:%M:%SZ','now'))",
        consentType);
    if (!inserted) return inserted.error();
    return audit::InsertUnchained(conn, "consent_granted", "consent", std::nullopt, consentType);
}

Status RevokeConsent(db::Connection& conn, std::string_view consentType) {
    // One moment serves both statements, so the closed grants and the revocation row carry the
    // same revoked_at.
    const std::string now = platform::UTCText(std::time(nullptr));
    auto closed = conn.Exec("UPDATE consent_log SET revoked_at = ? WHERE consent_type = ? AND revoked_at IS NULL", now,
                            consentType);
    if (!closed) return closed.error();
    auto recorded =
        conn.Exec("INSERT INTO consent_log (consent_type, granted, revoked_at) VALUES (?, 0, ?)", consentType, now);
    if (!recorded) return recorded.error();
    return audit::InsertUnchained(conn, "consent_revoked", "consent", std::nullopt, consentType);
}

bool ConsentGranted(db::Database& database, std::string_view consentType) {
    // With no open row MAX gives NULL, which COALESCE turns into 0: a type never granted and a
    // revoked one both read as not granted.
    auto granted = database.QueryInt(
        "SELECT COALESCE(MAX(granted), 0) FROM consent_log WHERE consent_type = ? AND revoked_at IS NULL", consentType);
    return granted.ok() && granted->has_value() && **granted == 1;
}

// A grant 366 days old is closed, one 364 days old stays. A row without granted_at stays open too,
// as a comparison with NULL is not true.
Result<int64_t> RevokeExpiredConsents(db::Database& database) {
    // Compared as times, not as texts: grants are stored as "...T...Z", which
    // sorts after the "... " form of datetime() on the same day.
    auto r = database.Writer().Exec(
        "UPDATE consent_log SET revoked_at = datetime('now') "
        "WHERE revoked_at IS NULL AND julianday(granted_at) < julianday('now', '-365 days')");
    if (!r) return r.error();
    return r->changes;
}

}  // namespace mavlet::privacy
