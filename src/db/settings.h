// Single rows of the `settings` table, the shared key/value store of user
// choices and run-time state. Every value is text.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::db {

// The value of `key`; nullopt when there is no row or its value is NULL.
Result<std::optional<std::string>> readSetting(Database& db, std::string_view key);
Result<std::optional<std::string>> readSetting(Connection& conn, std::string_view key);
// The value of `key`, or `fallback` when there is none or it cannot be read.
std::string settingOr(Database& db, std::string_view key, std::string_view fallback = "");
// True when `key` holds exactly "true".
bool settingIsTrue(Database& db, std::string_view key);
// Calls `visit` with every key whose value is not NULL.
Status forEachSetting(Database& db, const std::function<void(const std::string& key, const std::string& value)>& visit);

// Insert-or-replace of one key.
Status writeSetting(Database& db, std::string_view key, std::string_view value);
Status writeSetting(Connection& conn, std::string_view key, std::string_view value);
// Removes the keys in one statement.
Status deleteSettings(Database& db, std::initializer_list<std::string_view> keys);
Status deleteSetting(Connection& conn, std::string_view key);
// Removes `key` and returns the value it held, in one statement, so that of
// two callers racing for it only one gets the value.
Result<std::optional<std::string>> takeSetting(Database& db, std::string_view key);

}  // namespace mavlet::db
