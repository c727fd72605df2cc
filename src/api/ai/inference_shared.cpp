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

Status insertPlainAudit(db::Connection& conn, std::string_view action, std::string_view objectType,
                        std::optional<int64_t> objectID, std::string_view details) {
    auto r = conn.Exec("INSERT INTO audit_log (action, object_type, object_id, details) VALUES (?, ?, ?, ?)", action,
                       objectType, objectID, details);
    if (!r) return r.error();
    return OkStatus();
}

}  // namespace mavlet::api
