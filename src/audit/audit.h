// The tamper-evident audit log: every row is chained to the row before it by
// a SHA-256 hash, so a removed, inserted, reordered or altered row shows when
// the chain is verified.
//
// Most writers insert their rows without a hash; such rows are chained in id
// order by the next Append or by Backfill at the next start, so the chain
// always follows the row ids.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::audit {

// Details of a redacted row; such rows keep their links but not their content.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The two row-hash forms, lower-case hex SHA-256 of the fields joined by "|".
// Written form (rows appended through Append): predecessor, action, object
// type, details and the fixed word "now".
std::string WrittenHash(std::string_view prev, std::string_view action, std::string_view objectType,
                        std::string_view details);
// Legacy form (rows chained later): predecessor, action, stored timestamp, details.
std::string LegacyHash(std::string_view prev, std::string_view action, std::string_view timestamp,
                       std::string_view details);

// Appends one row chained to its predecessor, after chaining the rows that
// were inserted without hash. One at a time in the process, inside one
// immediate write transaction: a failure anywhere stores nothing, neither the
// row nor a partial chaining.
Status Append(db::Database& database, std::string_view action, std::string_view objectType,
              std::optional<int64_t> objectID, std::string_view details);
// The same with the change the row records, run first in that transaction:
// the change and its row are stored together or not at all.
Status Append(db::Database& database, std::string_view action, std::string_view objectType,
              std::optional<int64_t> objectID, std::string_view details,
              const std::function<Status(db::Connection&)>& change);

// Inserts a row without hash (chained later), as most writers do. The
// connection form writes inside the caller's transaction.
Status InsertUnchained(db::Database& database, std::string_view action, std::string_view objectType,
                       std::optional<int64_t> objectID, std::string_view details);
Status InsertUnchained(db::Connection& conn, std::string_view action, std::string_view objectType,
                       std::optional<int64_t> objectID, std::string_view details);

// The start-up step: chains every row without hash after the newest chained
// row, all in one transaction; a failed update of any row rolls the whole pass
// back. Reports to the process log and never stops the start.
void Backfill(db::Database& database);

struct ChainReport {
    bool Verified = true;
    int64_t TotalRows = 0;
    int64_t CheckedRows = 0;
    int64_t FirstBreak = 0;  // 0: none
    std::vector<std::string> Errors;
};

// Which step of Verify failed.
enum class VerifyStage { Count, Query };

struct VerifyFailure {
    VerifyStage stage;
    Error error;
};

// Walks the table in id order. A chained row breaks the chain when its
// prev_hash is not the previous chained row's hash, or when its own hash
// matches neither form over its stored content (redacted rows are only
// link-checked). Rows without hash are counted but not compared. The walk goes
// on past a break, reporting each.
struct VerifyResult {
    std::optional<ChainReport> report;
    std::optional<VerifyFailure> failure;
};
VerifyResult Verify(db::Database& database);

// The row a verification that found a break leaves behind (without hash).
void RecordBreak(db::Database& database, const ChainReport& report);

// ---- listing and redaction ----

struct AuditEntry {
    int64_t ID = 0;
    std::string Action;
    std::string ObjectType;
    std::optional<int64_t> ObjectID;
    std::optional<std::string> Details;
    std::string Timestamp;
};

struct Page {
    std::vector<AuditEntry> entries;
    int64_t total = 0;
};

// Newest first by timestamp; a failed count gives total 0.
Result<Page> List(db::Database& database, int64_t limit, int64_t offset);

// Replaces one row's details by "[REDACTED]" and records the redaction. The
// row's action, or nullopt when there is no such row.
Result<std::optional<std::string>> Redact(db::Database& database, int64_t id);

// The actions whose rows may be redacted in bulk.
bool BulkRedactable(std::string_view action);

struct BulkResult {
    int64_t count = 0;
    int64_t eligible = 0;
};
Result<BulkResult> RedactBulk(db::Database& database, std::string_view action);

}  // namespace mavlet::audit
