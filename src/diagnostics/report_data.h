// What the support report reads from the database: row counts, the file's
// size, the names its log lines must not show, and the latest audit actions.
#pragma once

#include <string>
#include <vector>

#include "db/db.h"
#include "diagnostics/diagnostics.h"
#include "platform/result.h"

namespace mavlet::diagnostics {

struct LabeledCount {
    std::string Label;
    int64_t Count = 0;
};
// The report's row counts in report order; a count that cannot be read is
// left out.
std::vector<LabeledCount> ReportCounts(db::Database& database);

// Pages times page size; 0 when either cannot be read.
double DatabaseBytes(db::Database& database);

// Adds the names a log line may carry to `masker`: media items' original
// names and persons' names of 3 characters or more. An error when they
// cannot all be read.
Status AddKnownNames(LogMasker& masker, db::Database& database);

struct AuditAction {
    std::string Action, ObjectType, Timestamp;
};
// The latest `limit` audit rows, newest first; a read that fails ends the
// list at the rows read before it.
std::vector<AuditAction> RecentAuditActions(db::Database& database, int limit);

}  // namespace mavlet::diagnostics
