// The database names of former versions of the program.
#pragma once

#include <string>

namespace mavlet::db {

// Renames zolvo.db and velko.db (with their -wal and -shm) in the data
// directory on to mavlet.db, when that is missing. OpenTuned does it first too.
void RenameLegacyFiles(const std::string& dataDir);

}  // namespace mavlet::db
