// The stored quality score of photos (0-100) and the photos still without one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::imagequality {

// Stores `overall` (0-1) as the item's quality score out of 100.
Status StoreQualityScore(db::Connection& conn, int64_t mediaID, double overall);

struct UnscoredPhoto {
    int64_t ID = 0;
    std::string Path;  // as stored
};
// At most `limit` live photos without a score, newest first; a row without a
// path is passed over.
Result<std::vector<UnscoredPhoto>> UnscoredPhotos(db::Database& database, int limit);

}  // namespace mavlet::imagequality
