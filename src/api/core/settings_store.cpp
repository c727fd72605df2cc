/*
 * Reads, replaces and removes rows of the settings table with bound parameters, so key and value
 * text never becomes part of the SQL. readSetting reports a failed read as an error; settingOr and
 * settingIsTrue build on it but fold that error into a plain answer.
 */
#include "api/core/settings_store.h"

#include <array>

namespace mavlet::api {

Result<std::optional<std::string>> readSetting(db::Database& db, std::string_view key) {
    return db.QueryText("SELECT value FROM settings WHERE key = ?", key);
}

std::string settingOr(db::Database& db, std::string_view key, std::string_view fallback) {
    auto value = readSetting(db, key);
    // A failed read looks like a missing row here; a caller that must tell them apart uses
    // readSetting. A stored empty string is returned as it is, not replaced by the fallback.
    if (!value.ok() || !value->has_value()) return std::string(fallback);
    return **value;
}

bool settingIsTrue(db::Database& db, std::string_view key) { return settingOr(db, key) == "true"; }

Status writeSetting(db::Database& db, std::string_view key, std::string_view value) {
    auto r = db.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
    if (!r) return r.error();
    return OkStatus();
}

// Runs on the caller's connection, so the write joins a transaction already open there.
Status writeSetting(db::Connection& conn, std::string_view key, std::string_view value) {
    auto r = conn.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
    if (!r) return r.error();
    return OkStatus();
}

Status deleteSettings(db::Database& db, std::initializer_list<std::string_view> keys) {
    if (keys.size() == 0) return OkStatus();
    std::string sql = "DELETE FROM settings WHERE key IN (";
    // One placeholder per key: three keys give "IN (?, ?, ?)".
    for (size_t i = 0; i < keys.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    auto conn = db.Acquire();
    if (!conn) return conn.error();
    auto st = (*conn)->Prepare(sql);
    if (!st) return st.error();
    // SQL parameters are numbered from 1, in the order the placeholders were added.
    int idx = 1;
    for (std::string_view key : keys) st->bind(idx++, key);
    auto r = st->step();
    if (!r) return r.error();
    return OkStatus();
}

Result<std::optional<std::string>> takeSetting(db::Database& db, std::string_view key) {
    return db.QueryText("DELETE FROM settings WHERE key = ? RETURNING value", key);
}

bool isSecurityKey(std::string_view key) {
    static constexpr std::array<std::string_view, 13> kKeys = {
        "api_token",          "auth_password_hash",     "auth_password_salt",  "auth_username",
        "totp_secret",        "totp_secret_pending",    "totp_enabled",        "webauthn_challenge",
        "webauthn_credential_id", "webauthn_public_key", "webauthn_enabled",   "encryption_seed",
        "encryption_salt"};
    for (std::string_view k : kKeys) {
        if (k == key) return true;
    }
    return false;
}

}  // namespace mavlet::api
