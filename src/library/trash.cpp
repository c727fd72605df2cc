#include "library/trash.h"

#include <vector>

#include "platform/text.h"

namespace mavlet::library {
namespace {

// Puts the paths of the media rows matching `condition` into ignored_paths
// and deletes those rows. `condition` is a literal of this file.
template <typename... A>
Result<int64_t> forgetMediaRows(db::Connection& conn, const std::string& condition, A&&... args) {
    auto ignored = conn.Exec(
        "INSERT OR IGNORE INTO ignored_paths (path, reason) SELECT path, 'trash_purged' FROM media WHERE " + condition,
        args...);
    if (!ignored) return ignored.error();
    auto deleted = conn.Exec("DELETE FROM media WHERE " + condition, args...);
    if (!deleted) return deleted.error();
    return deleted->changes;
}

Result<int64_t> purgePastPurgeTime(db::Database& database) {
    int64_t purged = 0;
    Status st = database.Transaction([&](db::Connection& conn) -> Status {
        auto expired = conn.Exec("DELETE FROM trash WHERE auto_purge_at IS NOT NULL AND "
                                 "auto_purge_at < strftime('%Y-%m-%dT%H:%M:%SZ','now')");
        if (!expired) return expired.error();
        purged = expired->changes;
        if (purged == 0) return OkStatus();
        auto rows = forgetMediaRows(conn, "deleted_at IS NOT NULL AND id NOT IN (SELECT media_id FROM trash)");
        if (!rows) return rows.error();
        return OkStatus();
    });
    if (!st) return st.error();
    return purged;
}

// Up to one batch of media rows trashed before the cut-off.
Result<int64_t> purgeTrashedBatch(db::Database& database, const std::string& cutoff) {
    int64_t purged = 0;
    Status st = database.Transaction([&](db::Connection& conn) -> Status {
        // Trash times are written as "...T...Z": compared as instants, not texts.
        std::vector<int64_t> ids;
        Status found = conn.Query(
            "SELECT id FROM media WHERE deleted_at IS NOT NULL AND julianday(deleted_at) < julianday('now', ?) "
            "ORDER BY id LIMIT ?",
            [&](const db::Row& r) { ids.push_back(r.int64(0)); }, cutoff, kPurgeBatch);
        if (!found) return found;
        for (int64_t id : ids) {
            auto deleted = forgetMediaRows(conn, "id = ?", id);
            if (!deleted) return deleted.error();
            purged += *deleted;
        }
        return OkStatus();
    });
    if (!st) return st.error();
    return purged;
}

Result<int64_t> purgeTrashedDaysAgo(db::Database& database, int64_t days, const std::stop_token& stop) {
    const std::string cutoff = strprintf("-%lld days", static_cast<long long>(days));
    int64_t purged = 0;
    while (!stop.stop_requested()) {
        auto batch = purgeTrashedBatch(database, cutoff);
        if (!batch) break;  // the rest waits for the next start
        purged += *batch;
        if (*batch < kPurgeBatch) break;
    }
    return purged;
}

}  // namespace

Result<int64_t> PurgeExpiredTrash(db::Database& database, PurgeRule rule, int64_t days, const std::stop_token& stop) {
    switch (rule) {
        case PurgeRule::PurgeTimePassed: return purgePastPurgeTime(database);
        case PurgeRule::TrashedDaysAgo: return purgeTrashedDaysAgo(database, days, stop);
    }
    return 0;
}

namespace {

// The statements of one item's removal, in the order they run.
constexpr const char* kIgnoreKeptPath = "INSERT OR IGNORE INTO ignored_paths (path, reason) VALUES (?, 'user_removed')";
constexpr const char* kReleaseChiffre =
    "UPDATE chiffre_registry SET released_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE chiffre = ?";
constexpr const char* kDeleteByID[] = {
    "DELETE FROM media_tags WHERE media_id = ?", "DELETE FROM media_persons WHERE media_id = ?",
    "DELETE FROM markers WHERE media_id = ?",    "DELETE FROM trash WHERE media_id = ?",
    "DELETE FROM media WHERE id = ?",
};
constexpr size_t kTrashRowStatement = 3;  // "DELETE FROM trash ..." in kDeleteByID

// The removal's statements prepared once for a whole batch.
struct RemovalStatements {
    db::Statement ignore, release;
    std::vector<db::Statement> byID;
};

Result<RemovalStatements> prepareRemoval(db::Connection& c) {
    RemovalStatements out;
    auto ignore = c.Prepare(kIgnoreKeptPath);
    if (!ignore) return ignore.error();
    out.ignore = std::move(*ignore);
    auto release = c.Prepare(kReleaseChiffre);
    if (!release) return release.error();
    out.release = std::move(*release);
    for (const char* sql : kDeleteByID) {
        auto stmt = c.Prepare(sql);
        if (!stmt) return stmt.error();
        out.byID.push_back(std::move(*stmt));
    }
    return out;
}

template <typename... A>
Status run(db::Statement& stmt, A&&... args) {
    stmt.bindAll(std::forward<A>(args)...);
    auto stepped = stmt.step();
    Status reset = stmt.reset();
    if (!stepped) return stepped.error();
    return reset;
}

Status removeItem(RemovalStatements& s, const RemovedItem& item) {
    if (item.FileKept && !item.Path.empty()) {
        if (Status st = run(s.ignore, item.Path); !st) return st;
    }
    if (Status st = run(s.release, item.Chiffre); !st) return st;
    for (auto& stmt : s.byID) {
        if (Status st = run(stmt, item.ID); !st) return st;
    }
    return OkStatus();
}

}  // namespace

Status DeleteItemRows(db::Connection& c, const RemovedItem& item) {
    auto statements = prepareRemoval(c);
    if (!statements) return statements.error();
    return removeItem(*statements, item);
}

Status DeleteItemsRows(db::Connection& c, const std::vector<RemovedItem>& items, const std::vector<int64_t>& stale) {
    auto statements = prepareRemoval(c);
    if (!statements) return statements.error();
    for (int64_t id : stale) {
        if (Status st = run(statements->byID[kTrashRowStatement], id); !st) return st;
    }
    for (const auto& item : items) {
        if (Status st = removeItem(*statements, item); !st) return st;
    }
    return OkStatus();
}

Result<std::vector<TrashEntry>> ReadTrashEntries(db::Database& database, const std::vector<int64_t>& ids) {
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    auto stmt = (*lease)->Prepare("SELECT path, chiffre, deleted_at FROM media WHERE id = ?");
    if (!stmt) return stmt.error();
    std::vector<TrashEntry> out;
    out.reserve(ids.size());
    for (int64_t id : ids) {
        TrashEntry entry{.ID = id};
        stmt->bindAll(id);
        auto stepped = stmt->step();
        if (!stepped) return stepped.error();
        if (*stepped) {
            const db::Row r = stmt->row();
            entry.Path = r.text(0);
            entry.Chiffre = r.text(1);
            entry.Trashed = !r.isNull(2);
        }
        if (Status reset = stmt->reset(); !reset) return reset.error();
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace mavlet::library
