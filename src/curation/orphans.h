// Orphans: live media items whose file is gone, moved to the trash together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "curation/media_rows.h"
#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::curation {

// Trashes the orphans in one write transaction with the clean-up's audit row
// ("soft-deleted=<n> scanned=<scanned>"); each item is trashed whole (its
// soft delete and its trash row) or, when that fails, logged and left live.
// The number trashed, or the failure that left every item as it was.
Result<int64_t> TrashOrphans(db::DBWriter& writer, const std::vector<StoredMedia>& orphans, int64_t scanned,
                             const std::string& deletedAt, const std::string& purgeAt);

}  // namespace mavlet::curation
