/*
 * Looks up the live media row for the image-service handlers and holds the one process-wide flag
 * that their clients watch as a cancel signal.
 */
#include "api/ai/inference_shared.h"

#include "curation/media_rows.h"

namespace mavlet::api {
namespace {

std::atomic<bool> inferenceRequestsEnded{false};

}  // namespace

void EndInferenceRequests() { inferenceRequestsEnded = true; }

const std::atomic<bool>* InferenceRequestsCancel() { return &inferenceRequestsEnded; }

Result<std::optional<LiveMedia>> readLiveMedia(db::Database& database, int64_t id) {
    auto row = curation::LiveMediaFile(database, id);
    if (!row) return row.error();
    // No row is a success with an empty optional, not an error.
    if (!*row) return std::optional<LiveMedia>();
    return std::optional<LiveMedia>(LiveMedia{id, (*row)->Path, (*row)->MediaType});
}

}  // namespace mavlet::api
