// Seeding of the default tag structure and the country-flag tags, and the
// one-time conversion of stored media paths to root-relative form.
#pragma once

#include <string>

#include "config/config.h"
#include "db/db.h"

namespace mavlet::app {

void seedDefaults(db::Database& database);
void seedCountryFlags(db::Database& database);

// The flag emoji of a two-letter code (two regional-indicator symbols).
std::string flagOf(const std::string& code);

void migrateToRelativePaths(db::Database& database, const config::Config& cfg);

}  // namespace mavlet::app
