/*
 * Links the rows of audit_log by hashes: a chained row stores its predecessor's hash in prev_hash,
 * and in hash a digest over that value and its own content. Append runs the caller's change,
 * chains the rows still without hash and then adds its own row, all in one write transaction;
 * Backfill does the chaining alone. Verify walks the rows by id and recomputes the digests, so
 * chaining has to follow id order too. Rows from InsertUnchained stay outside the chain until
 * Append or Backfill reaches them.
 */
#include <mutex>

#include "applog/applog.h"
#include "audit/audit.h"
#include "db/writer.h"
#include "platform/hash.h"
#include "platform/text.h"

namespace mavlet::audit {
namespace {

// Serialises Append within the process; the immediate transaction keeps other
// processes' and unchained writers' inserts out of the same span.
std::mutex appendMu;

// The id to update and the row's own fields that enter LegacyHash.
struct PendingRow {
    int64_t id;
    std::string action, timestamp, details;
};

// Which step of a chaining pass failed.
struct ChainFailure {
    const char* step;  // "query", "prepare", "update"
    Error error;
};

// Gives an empty string when no row is chained yet; that is then the predecessor of the first
// link.
Result<std::string> newestHash(db::Connection& conn) {
    auto hash =
        conn.QueryText("SELECT hash FROM audit_log WHERE hash IS NOT NULL AND hash != '' ORDER BY id DESC LIMIT 1");
    if (!hash) return hash.error();
    return hash->value_or("");
}

// Chains every row without hash, in id order, after the newest chained row.
// Meant to run inside the caller's write transaction.
std::optional<ChainFailure> chainPending(db::Connection& conn, int64_t& chained) {
    // Gets the row count only at the very end, so a pass that fails reports 0.
    chained = 0;
    std::vector<PendingRow> rows;
    // The rows are collected before the first update, because the updates change the hash column
    // this query selects by. NULL details are read as empty text, as Verify does; a difference
    // between the two would show up as a hash mismatch.
    Status st = conn.Query(
        "SELECT id, action, timestamp, COALESCE(details, '') FROM audit_log "
        "WHERE hash IS NULL OR hash = '' ORDER BY id",
        [&](const db::Row& r) {
            rows.push_back({r.int64(0), r.text(1), r.text(2), r.text(3)});
        });
    if (!st) return ChainFailure{"query", st.error()};
    if (rows.empty()) return std::nullopt;
    // Right only while the pending rows have higher ids than the newest chained one. Append keeps
    // it so by chaining them before it inserts its own row.
    auto prev = newestHash(conn);
    if (!prev) return ChainFailure{"query", prev.error()};

    auto update = conn.Prepare("UPDATE audit_log SET hash = ?, prev_hash = ? WHERE id = ?");
    if (!update) return ChainFailure{"prepare", update.error()};
    std::string predecessor = *prev;
    // Each new hash becomes the next row's predecessor. With newest hash H3 and rows 4 and 5
    // pending, row 4 stores prev_hash H3 and hash H4, and row 5 stores prev_hash H4.
    for (const auto& row : rows) {
        std::string hash = LegacyHash(predecessor, row.action, row.timestamp, row.details);
        update->bindAll(hash, predecessor, row.id);
        auto stepped = update->step();
        if (!stepped) return ChainFailure{"update", stepped.error().wrap(strprintf("row %lld", (long long)row.id))};
        // The one prepared statement serves all rows, so it must be reset before the next values
        // are bound.
        if (Status reset = update->reset(); !reset) return ChainFailure{"update", reset.error()};
        predecessor = std::move(hash);
    }
    chained = static_cast<int64_t>(rows.size());
    return std::nullopt;
}

// Field order and separator are fixed by the hashes already stored: a change here would make
// Verify report the existing rows. The flag, not a test for empty text, decides on the separator,
// so an empty first field keeps its place: "", "a", "b" gives "|a|b".
std::string digestOf(std::initializer_list<std::string_view> fields) {
    std::string text;
    bool first = true;
    for (auto f : fields) {
        if (!first) text += '|';
        text.append(f);
        first = false;
    }
    return platform::SHA256Hex(text);
}

}  // namespace

std::string WrittenHash(std::string_view prev, std::string_view action, std::string_view objectType,
                        std::string_view details) {
    return digestOf({prev, action, objectType, details, "now"});
}

std::string LegacyHash(std::string_view prev, std::string_view action, std::string_view timestamp,
                       std::string_view details) {
    return digestOf({prev, action, timestamp, details});
}

Status Append(db::Database& database, std::string_view action, std::string_view objectType,
              std::optional<int64_t> objectID, std::string_view details) {
    return Append(database, action, objectType, objectID, details, [](db::Connection&) { return OkStatus(); });
}

Status Append(db::Database& database, std::string_view action, std::string_view objectType,
              std::optional<int64_t> objectID, std::string_view details,
              const std::function<Status(db::Connection&)>& change) {
    // The mutex is held while change runs and is not recursive, so change must not call Append
    // itself.
    std::lock_guard lock(appendMu);
    return database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        // Runs before the chaining, so rows that change inserts without hash are linked ahead of
        // the row appended here.
        if (Status changed = change(conn); !changed) return changed;
        int64_t chained = 0;
        if (auto failed = chainPending(conn, chained)) return failed->error.wrap(std::string("chain ") + failed->step);
        // After chainPending no row lacks a hash, so the last row by id is the newest link. An
        // empty table gives an empty predecessor.
        auto last = conn.QueryText("SELECT hash FROM audit_log ORDER BY id DESC LIMIT 1");
        if (!last) return last.error();
        const std::string prev = last->value_or("");
        const std::string hash = WrittenHash(prev, action, objectType, details);
        auto inserted = conn.Exec(
            "INSERT INTO audit_log (action, object_type, object_id, details, hash, prev_hash) VALUES (?, ?, ?, ?, ?, ?)",
            action, objectType, objectID, details, hash, prev);
        if (!inserted) return inserted.error();
        return OkStatus();
    });
}

namespace {

// Sets neither hash nor prev_hash; chainPending finds such rows by their NULL or empty hash.
constexpr const char* kInsertUnchained =
    "INSERT INTO audit_log (action, object_type, object_id, details) VALUES (?, ?, ?, ?)";

}  // namespace

Status InsertUnchained(db::Database& database, std::string_view action, std::string_view objectType,
                       std::optional<int64_t> objectID, std::string_view details) {
    auto inserted = database.Writer().Exec(kInsertUnchained, action, objectType, objectID, details);
    if (!inserted) return inserted.error();
    return OkStatus();
}

Status InsertUnchained(db::Connection& conn, std::string_view action, std::string_view objectType,
                       std::optional<int64_t> objectID, std::string_view details) {
    auto inserted = conn.Exec(kInsertUnchained, action, objectType, objectID, details);
    if (!inserted) return inserted.error();
    return OkStatus();
}

void Backfill(db::Database& database) {
    int64_t chained = 0;
    std::optional<ChainFailure> failed;
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        failed = chainPending(conn, chained);
        return failed ? Status(failed->error) : OkStatus();
    });
    // A chaining error fails the transaction as well, so it is looked at first, to name the step.
    // An error in st alone comes from the transaction itself.
    if (failed) {
        LOGF("WARNING: audit hash backfill %s failed: %s", failed->step, failed->error.message.c_str());
        return;
    }
    if (!st) {
        LOGF("WARNING: audit hash backfill tx failed: %s", st.error().message.c_str());
        return;
    }
    if (chained == 0) return;
    LOGF("Audit log: backfilled %lld legacy entries with SHA-256 hashes (ISO 27037)", static_cast<long long>(chained));
}

VerifyResult Verify(db::Database& database) {
    ChainReport report;
    // Counted in a query of its own before the walk, so TotalRows and CheckedRows can differ when
    // rows are added in between.
    auto total = database.QueryInt("SELECT COUNT(*) FROM audit_log");
    if (!total) return {std::nullopt, VerifyFailure{VerifyStage::Count, total.error()}};
    report.TotalRows = total->value_or(0);

    // The U+2026 ellipsis after each shortened hash.
    const auto shortHash = [](const std::string& h) { return h.substr(0, 8) + "\xE2\x80\xA6"; };
    const auto breakAt = [&](int64_t id, std::string message) {
        report.Verified = false;
        if (report.FirstBreak == 0) report.FirstBreak = id;
        report.Errors.push_back(std::move(message));
    };

    // Declared before the statement and so released after it: the statement runs on the leased
    // connection.
    auto lease = database.Acquire();
    if (!lease) return {std::nullopt, VerifyFailure{VerifyStage::Query, lease.error()}};
    auto stmt = (*lease)->Prepare(
        "SELECT id, action, object_type, COALESCE(details, ''), COALESCE(hash, ''), COALESCE(prev_hash, ''), "
        "COALESCE(timestamp, '') FROM audit_log ORDER BY id");
    if (!stmt) return {std::nullopt, VerifyFailure{VerifyStage::Query, stmt.error()}};

    std::string previous;
    while (true) {
        auto stepped = stmt->step();
        if (!stepped) {
            report.Errors.push_back("row scan: " + stepped.error().message);
            break;
        }
        if (!*stepped) break;
        const db::Row r = stmt->row();
        ++report.CheckedRows;
        std::string hash = r.text(4);
        // Leaves previous as it is, so the next chained row is compared with the last chained one
        // across the gap.
        if (hash.empty()) continue;
        const int64_t id = r.int64(0);
        const std::string prevHash = r.text(5);
        // The first chained row has nothing to be compared with, so its link is not checked; its
        // prev_hash may name a row that the retention clean-up has deleted. A row with a broken
        // link is reported once and its own hash is not tested.
        if (!previous.empty() && prevHash != previous) {
            breakAt(id, strprintf("row %lld: prev_hash mismatch (expected %s, got %s)", static_cast<long long>(id),
                                  shortHash(previous).c_str(), shortHash(prevHash).c_str()));
        } else if (const std::string details = r.text(3); details != kRedacted) {
            const std::string action = r.text(1);
            // The table does not record which form a row was hashed in, so either match will do.
            // The row's own prev_hash goes into both digests.
            if (hash != WrittenHash(prevHash, action, r.text(2), details) &&
                hash != LegacyHash(prevHash, action, r.text(6), details)) {
                breakAt(id, strprintf("row %lld: hash mismatch (stored %s)", static_cast<long long>(id),
                                      shortHash(hash).c_str()));
            }
        }
        // Takes the stored hash even after a break, so one fault does not spread to all later
        // rows. If the details of row 7 were altered, row 7 is reported and row 8 still links to
        // it; if row 7 was removed, only row 8 is reported.
        previous = std::move(hash);
    }
    return {report, std::nullopt};
}

// Writes nothing for an intact chain. A break at row 7 with 120 rows walked is stored as "BROKEN
// at row 7 rows=120".
void RecordBreak(db::Database& database, const ChainReport& report) {
    if (report.Verified) return;
    // The report itself tells of the break; a row that cannot be stored is logged.
    Status st = InsertUnchained(database, "audit_chain_break", "audit_log", std::nullopt,
                                strprintf("BROKEN at row %lld rows=%lld", static_cast<long long>(report.FirstBreak),
                                          static_cast<long long>(report.CheckedRows)));
    if (!st) LOGF("WARNING: audit chain break not recorded: %s", st.error().message.c_str());
}

}  // namespace mavlet::audit
