// Relocation of moved media: rows whose files are gone follow a single file
// of the same name and size found elsewhere under the media roots.
#pragma once

#include <cstdint>

#include "config/config.h"
#include "db/db.h"

namespace mavlet::scanner {

// Re-points missing media rows to a single file of the same name (any letter
// case) and size under the roots, unless another row names that file; the
// number of rows changed.
int64_t RelocateMovedFiles(db::Database& db, const config::Config& cfg);

}  // namespace mavlet::scanner
