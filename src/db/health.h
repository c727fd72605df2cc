// The database's part of the health report: whether SQLite finds the file
// sound, and the library's sizes the report names.
#pragma once

#include <cstdint>

#include "db/db.h"

namespace mavlet::db {

// True only when SQLite's integrity check answers "ok"; a check that cannot
// run counts as failed.
bool PassesIntegrityCheck(Database& database);

// Rows counted for the report; a count that cannot be read is 0.
struct HealthCounts {
    int64_t LiveMedia = 0, Tags = 0, Persons = 0;
};
HealthCounts CountForHealth(Database& database);

}  // namespace mavlet::db
