// Single rows of the `settings` table, the shared key/value store of user
// choices and run-time state. Every value is text.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::api {

// The value of `key`; nullopt when there is no row or its value is NULL.
Result<std::optional<std::string>> readSetting(db::Database& db, std::string_view key);
// The value of `key`, or `fallback` when there is none or it cannot be read.
std::string settingOr(db::Database& db, std::string_view key, std::string_view fallback = "");
// True when `key` holds exactly "true".
bool settingIsTrue(db::Database& db, std::string_view key);

// Insert-or-replace of one key.
Status writeSetting(db::Database& db, std::string_view key, std::string_view value);
Status writeSetting(db::Connection& conn, std::string_view key, std::string_view value);
// Removes the keys in one statement.
Status deleteSettings(db::Database& db, std::initializer_list<std::string_view> keys);
// Removes `key` and returns the value it held, in one statement, so that of
// two callers racing for it only one gets the value.
Result<std::optional<std::string>> takeSetting(db::Database& db, std::string_view key);

// Keys that only their own features may read or write (token, password,
// second factors, encryption); the generic settings routes hide and refuse them.
bool isSecurityKey(std::string_view key);

}  // namespace mavlet::api
