#include "api/ai/inference_shared.h"

namespace mavlet::api {
namespace {

std::atomic<bool> inferenceRequestsEnded{false};

}  // namespace

void EndInferenceRequests() { inferenceRequestsEnded = true; }

const std::atomic<bool>* InferenceRequestsCancel() { return &inferenceRequestsEnded; }

Result<std::optional<LiveMedia>> readLiveMedia(db::Database& database, int64_t id) {
    std::optional<LiveMedia> found;
    Status st = database.Query(
        "SELECT path, media_type FROM media WHERE id = ? AND deleted_at IS NULL",
        [&](const db::Row& r) {
            found = LiveMedia{id, r.text(0), r.text(1)};
            return false;
        },
        id);
    if (!st) return st.error();
    return found;
}

}  // namespace mavlet::api
