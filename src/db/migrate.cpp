#include <algorithm>
#include <cstdlib>

#include "applog/applog.h"
#include "db/db.h"
#include "platform/embed/embedded.h"
#include "platform/text.h"

namespace mavlet::embedded {
// The numbered files of db/migrations. Those past 040 are this system's own
// (the origin of stored vectors, listing indexes, one row per duplicate pair,
// recorded renames); they only add to the schema before them.
std::span<const File> migrations();
}  // namespace mavlet::embedded

namespace mavlet::db {
namespace {

// The number before the first "_" of a file name, or nullopt.
std::optional<int64_t> versionOf(const std::string& name) {
    const std::string digits = name.substr(0, name.find('_'));
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::strtoll(digits.c_str(), nullptr, 10);
}

// Rows a table rebuild would have orphaned; checked before each commit.
Status checkForeignKeys(Connection& conn, const std::string& file) {
    int violations = 0;
    std::string first;
    Status st = conn.Query("PRAGMA foreign_key_check", [&](const Row& r) {
        if (violations++ == 0) first = r.text(0) + " row " + r.text(1) + " -> " + r.text(2);
    });
    if (!st) return st;
    if (violations > 0) {
        return Error(strprintf("%s: %d foreign key violations (first: %s)", file.c_str(), violations, first.c_str()));
    }
    return OkStatus();
}

Status applyOne(Connection& conn, const MigrationFile& file, int64_t version) {
    LOGF("Running migration %s...", file.name.c_str());
    if (Status st = conn.ExecScript("BEGIN"); !st) return st;
    Status st = conn.ExecScript(file.sql);
    if (st) st = checkForeignKeys(conn, file.name);
    if (st) {
        auto ins = conn.Exec("INSERT INTO schema_migrations (version) VALUES (?)", version);
        if (!ins) st = ins.error();
    }
    if (!st) {
        (void)conn.ExecScript("ROLLBACK");  // the migration's failure is returned; the pool ends what stays open
        return st.error().wrap("migration " + file.name);
    }
    if (Status c = conn.ExecScript("COMMIT"); !c) return c;
    LOGF("Migration %s applied", file.name.c_str());
    return OkStatus();
}

}  // namespace

std::vector<MigrationFile> EmbeddedMigrations() {
    std::vector<MigrationFile> files;
    for (const auto& f : embedded::migrations()) {
        if (!f.name.empty()) files.push_back({std::string(f.name), std::string(f.data)});
    }
    return files;
}

Result<int64_t> SchemaVersion(Database& db) {
    auto v = db.QueryInt("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!v) return v.error();
    return v->value_or(0);
}

Status Migrate(Database& db) { return Migrate(db, EmbeddedMigrations()); }

Status Migrate(Database& db, const std::vector<MigrationFile>& input) {
    auto lease = db.Acquire();
    if (!lease) return lease.error();
    Connection& conn = **lease;
    if (Status st = conn.ExecScript("CREATE TABLE IF NOT EXISTS schema_migrations ("
                                    "version INTEGER PRIMARY KEY, "
                                    "applied_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')))");
        !st) {
        return st;
    }
    auto current = conn.QueryInt("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!current) return current.error();
    const int64_t version = current->value_or(0);

    std::vector<MigrationFile> files = input;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

    // Table rebuilds (drop and re-create) would cascade-delete child rows with
    // enforcement on; it is switched off outside the transactions and every
    // file is checked with foreign_key_check before it commits.
    if (Status st = conn.ExecScript("PRAGMA foreign_keys=OFF"); !st) return st;
    Status result;
    for (const auto& file : files) {
        if (!endsWith(file.name, ".sql")) continue;
        auto v = versionOf(file.name);
        if (!v || *v <= version) continue;
        result = applyOne(conn, file, *v);
        if (!result) break;
    }
    if (Status st = conn.ExecScript("PRAGMA foreign_keys=ON"); !st && result) result = st;
    return result;
}

}  // namespace mavlet::db
