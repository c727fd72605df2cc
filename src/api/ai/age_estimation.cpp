#include "api/ai/age_estimation.h"

#include <ctime>

#include "ageestim/client.h"
#include "api/ai/inference_shared.h"
#include "api/core/reply.h"
#include "audit/audit.h"
#include "db/settings.h"
#include "platform/text.h"
#include "platform/utc_text.h"

namespace mavlet::api {

namespace {

constexpr const char* kStatusWarning =
    "Age estimation has large error margins and must NEVER be used for any decision affecting a real person.";

// The refusal text, or nullptr when the call may go on. Asked on every call,
// never remembered.
const char* ageEstimationPolicyCheck(Handler& h, const http::Request& req) {
    if (req.query("confirm") != "yes") return "per-invocation confirmation required (pass ?confirm=yes)";
    if (!settingIsTrue(*h.db, "expertMode")) return "expert mode must be enabled first (Settings \xE2\x86\x92 Advanced)";
    if (!settingIsTrue(*h.db, "ageEstimationEnabled")) {
        return "age estimation must be explicitly enabled in expert mode settings";
    }
    return nullptr;
}

// The media path of a face whose media item is not in the trash.
Result<std::optional<std::string>> faceMediaPath(db::Database& database, int64_t faceID) {
    return database.QueryText(
        "SELECT m.path FROM face_embeddings f JOIN media_persons mp ON mp.id = f.media_person_id "
        "JOIN media m ON m.id = mp.media_id WHERE f.id = ? AND m.deleted_at IS NULL",
        faceID);
}

Status storeEstimate(db::Connection& conn, int64_t faceID, const ageestim::Estimate& e) {
    auto upd = conn.Exec(
        "UPDATE face_embeddings SET age_estimate = ?, age_uncertainty = ?, age_estimated_at = ? WHERE id = ?", e.point,
        e.uncertainty, platform::UTCText(std::time(nullptr)), faceID);
    if (!upd) return upd.error();
    const json details = {{"face_id", faceID}, {"model", e.model}, {"point", e.point}, {"uncertainty", e.uncertainty}};
    return audit::InsertUnchained(conn, "age_estimated", "face_embedding", faceID, details.dump());
}

}  // namespace

void EstimateFaceAge(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // The gate comes before anything else: without it not even the id is read.
    if (const char* refusal = ageEstimationPolicyCheck(h, req)) return w.error(403, refusal);
    auto faceID = parseID(req.pathParam("id"));
    if (!faceID) return w.error(400, "invalid face id");
    auto path = faceMediaPath(*h.db, *faceID);
    if (!path) return internalError(w, "EstimateFaceAge/query", path.error());
    if (!*path) return w.error(404, "face not found");

    // The whole media file goes to the server, not a face crop.
    const auto file = h.mediaFile(**path, pathutil::Missing::Allow);
    if (!file) return w.error(404, "media not found");
    const auto client = cancellable(ageestim::NewClient(h.inferenceURL, h.inferenceSecret));
    auto estimate = client.EstimateFace(*file);
    if (!estimate) {
        if (ageestim::IsNotAvailable(estimate.error())) {
            return w.error(503, "age model not loaded on ai server (install insightface or provide age_dex.onnx)");
        }
        return internalError(w, "EstimateFaceAge/ai", estimate.error());
    }
    Status stored = h.writer.WriteTx([&](db::Connection& c) { return storeEstimate(c, *faceID, *estimate); });
    if (!stored) return internalError(w, "EstimateFaceAge/store", stored.error());
    writeJSON(w, ordered_json{{"face_id", *faceID},
                              {"point", estimate->point},
                              {"uncertainty", estimate->uncertainty},
                              {"display", estimate->FormatDisplay()},
                              {"model", estimate->model},
                              {"warning", estimate->warning},
                              {"high_uncertainty", estimate->IsHighUncertainty()}});
}

void AgeEstimationStatus(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto count = h.db->QueryInt("SELECT COUNT(*) FROM face_embeddings WHERE age_estimate IS NOT NULL");
    if (!count) return internalError(w, "AgeEstimationStatus", count.error());
    writeJSON(w, ordered_json{{"expert_mode", settingIsTrue(*h.db, "expertMode")},
                              {"enabled", settingIsTrue(*h.db, "ageEstimationEnabled")},
                              {"estimated_count", count->value_or(0)},
                              {"warning", kStatusWarning},
                              {"ethics_review", "ER-007"},
                              {"model_card", "MC-007"}});
}

void ClearAllAgeEstimations(Handler& h, http::Request&, http::ResponseWriter& w) {
    int64_t cleared = 0;
    // The audit row records what the clearing did, so both commit together.
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto upd = c.Exec(
            "UPDATE face_embeddings SET age_estimate = NULL, age_uncertainty = NULL, age_estimated_at = NULL "
            "WHERE age_estimate IS NOT NULL");
        if (!upd) return upd.error();
        cleared = upd->changes;
        return audit::InsertUnchained(c, "age_estimations_cleared", "face_embedding", std::nullopt,
                                strprintf("cleared=%lld", static_cast<long long>(cleared)));
    });
    if (!st) return internalError(w, "ClearAllAgeEstimations", st.error());
    writeJSON(w, ordered_json{{"status", "cleared"}, {"cleared", cleared}});
}

}  // namespace mavlet::api
