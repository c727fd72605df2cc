/*
 * Trims four log tables with one DELETE each and adds up the rows removed. Two tables go by age,
 * through a day offset bound to the statement; the other two go by id and keep the highest ones.
 */
#include "applog/applog.h"
#include "db/writer.h"
#include "platform/text.h"
#include "privacy/privacy.h"

namespace mavlet::privacy {
namespace {

// 30 becomes "-30 days", a modifier that SQLite's date functions add to 'now'.
std::string daysBack(int64_t days) { return strprintf("-%lld days", static_cast<long long>(days)); }

}  // namespace

int64_t CleanupRetention(db::Database& database, const RetentionDays& days) {
    int64_t deleted = 0;
    auto add = [&](const char* table, Result<db::ExecResult> r) {
        if (r.ok())
            deleted += r->changes;
        else
            LOGF("Retention cleanup of %s failed: %s", table, r.error().message.c_str());
    };
    // Stored times read "2026-01-01T10:00:00Z", datetime() writes
    // "2026-01-01 10:00:00": compared as instants, not as text.
    add("audit_log", database.Writer().Exec("DELETE FROM audit_log WHERE julianday(timestamp) < julianday('now', ?)",
                                            daysBack(days.auditLog)));
    // Of rows 3 and 7 of one type, 7 stays whatever its age. ConsentGranted reads this table, so a
    // deletion by age could drop a grant still in force.
    add("consent_log",
        database.Writer().Exec(
            "DELETE FROM consent_log WHERE id NOT IN (SELECT MAX(id) FROM consent_log GROUP BY consent_type)"));
    // A play with a nonzero resume position stays however old it is.
    add("play_history",
        database.Writer().Exec("DELETE FROM play_history WHERE julianday(played_at) < "
                               "julianday('now', ?) AND (resume_position IS NULL OR resume_position = 0)",
                               daysBack(days.playHistory)));
    add("action_log",
        database.Writer().Exec(
            "DELETE FROM action_log WHERE id NOT IN (SELECT id FROM action_log ORDER BY id DESC LIMIT 1000)"));
    return deleted;
}

}  // namespace mavlet::privacy
