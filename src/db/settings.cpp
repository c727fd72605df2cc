/*
 * Reads, writes and deletes rows of the settings table, with values bound as parameters. The
 * Connection overloads run on the connection the caller holds, so they join its open transaction.
 * writeSetting on a Database goes through DBWriter instead, which refuses a call from inside one
 * of its own functions; code there must use the Connection overload.
 */
#include "db/settings.h"

#include "db/writer.h"

namespace mavlet::db {

namespace {
constexpr std::string_view kReadSQL = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kWriteSQL = "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)";

// Drops the row count, so deleting a key that has no row is still a success.
Status okOrError(const Result<ExecResult>& r) {
    if (!r) return r.error();
    return OkStatus();
}
}  // namespace

Result<std::optional<std::string>> readSetting(Database& db, std::string_view key) {
    return db.QueryText(kReadSQL, key);
}

Result<std::optional<std::string>> readSetting(Connection& conn, std::string_view key) {
    return conn.QueryText(kReadSQL, key);
}

std::string settingOr(Database& db, std::string_view key, std::string_view fallback) {
    auto value = readSetting(db, key);
    // An error, a missing row and a NULL all give the fallback; a stored empty string is returned
    // as it is.
    if (!value.ok() || !value->has_value()) return std::string(fallback);
    return **value;
}

bool settingIsTrue(Database& db, std::string_view key) { return settingOr(db, key) == "true"; }

Status forEachSetting(Database& db,
                      const std::function<void(const std::string& key, const std::string& value)>& visit) {
    return db.Query("SELECT key, value FROM settings", [&](const Row& row) {
        if (!row.isNull(1)) visit(row.text(0), row.text(1));
    });
}

Status writeSetting(Database& db, std::string_view key, std::string_view value) {
    return okOrError(db.Writer().Exec(kWriteSQL, key, value));
}

Status writeSetting(Connection& conn, std::string_view key, std::string_view value) {
    return okOrError(conn.Exec(kWriteSQL, key, value));
}

Status deleteSettings(Database& db, std::initializer_list<std::string_view> keys) {
    if (keys.size() == 0) return OkStatus();
    std::string sql = "DELETE FROM settings WHERE key IN (";
    // Three keys give "IN (?, ?, ?)".
    for (size_t i = 0; i < keys.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    auto conn = db.Acquire();
    if (!conn) return conn.error();
    auto st = (*conn)->Prepare(sql);
    if (!st) return st.error();
    // SQLite numbers parameters from 1, in the order of the placeholders.
    int idx = 1;
    for (std::string_view key : keys) st->bind(idx++, key);
    // The DELETE returns no rows, so a single step runs it to its end.
    auto r = st->step();
    if (!r) return r.error();
    return OkStatus();
}

Status deleteSetting(Connection& conn, std::string_view key) {
    return okOrError(conn.Exec("DELETE FROM settings WHERE key = ?", key));
}

Result<std::optional<std::string>> takeSetting(Database& db, std::string_view key) {
    return db.QueryText("DELETE FROM settings WHERE key = ? RETURNING value", key);
}

}  // namespace mavlet::db
