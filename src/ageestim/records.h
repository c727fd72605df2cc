// The stored age estimates of detected faces: the file a face was found in,
// storing and clearing estimates (each with its audit row), and their count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ageestim/client.h"
#include "db/db.h"
#include "platform/result.h"

namespace mavlet::ageestim {

// The stored path of the media item the face was found in, when that item is
// not in the trash; nullopt otherwise or when there is no such face.
Result<std::optional<std::string>> FaceMediaPath(db::Database& database, int64_t faceID);

// Stores the estimate with the time and adds the audit row "age_estimated".
Status StoreEstimate(db::Connection& conn, int64_t faceID, const Estimate& estimate);

// The number of faces with an estimate.
Result<int64_t> CountEstimatedFaces(db::Database& database);

// Clears every estimate and adds the audit row "age_estimations_cleared"
// with the count; the number of faces cleared.
Result<int64_t> ClearEstimates(db::Connection& conn);

}  // namespace mavlet::ageestim
