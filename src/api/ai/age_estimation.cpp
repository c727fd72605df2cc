/*
 * Estimates the age of a stored face, reports the state of the feature and clears the stored
 * estimates. An estimate passes the gate, finds the media file of the face, asks the inference
 * server and is stored before the reply goes out, so a client never sees a number that failed to
 * be saved. The gate and the status reply read the same two settings from the database on each
 * call, so a changed setting counts from the next request.
 */
#include "api/ai/age_estimation.h"

#include "ageestim/client.h"
#include "ageestim/records.h"
#include "api/ai/inference_shared.h"
#include "api/core/reply.h"
#include "db/settings.h"

namespace mavlet::api {

namespace {

// Goes out with the status reply only; an estimate carries its own warning text.
constexpr const char* kStatusWarning =
    "Age estimation has large error margins and must NEVER be used for any decision affecting a real person.";

// The refusal text, or nullptr when the call may go on. Asked on every call,
// never remembered.
const char* ageEstimationPolicyCheck(Handler& h, const http::Request& req) {
    // The first unmet condition decides the refusal text. The confirmation comes first as it needs
    // no database read, and only the exact value "yes" passes: "1" or "Yes" is refused.
    if (req.query("confirm") != "yes") return "per-invocation confirmation required (pass ?confirm=yes)";
    if (!settingIsTrue(*h.db, "expertMode"))
        return "expert mode must be enabled first (Settings \xE2\x86\x92 Advanced)";
    // The feature switch alone is not enough: left on while expert mode is off, the check above
    // has already refused the call.
    if (!settingIsTrue(*h.db, "ageEstimationEnabled")) {
        return "age estimation must be explicitly enabled in expert mode settings";
    }
    return nullptr;
}

}  // namespace

void EstimateFaceAge(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // The gate comes before anything else: without it not even the id is read.
    if (const char* refusal = ageEstimationPolicyCheck(h, req)) return w.error(403, refusal);
    auto faceID = parseID(req.pathParam("id"));
    if (!faceID) return w.error(400, "invalid face id");
    auto path = ageestim::FaceMediaPath(*h.db, *faceID);
    // Two layers: a failed query is an internal error, while a query that worked but gave no path
    // means there is no such face and ends in 404.
    if (!path) return internalError(w, "EstimateFaceAge/query", path.error());
    if (!*path) return w.error(404, "face not found");

    // The whole media file goes to the server, not a face crop.
    const auto file = h.mediaFile(**path, pathutil::Missing::Allow);
    if (!file) return w.error(404, "media not found");
    const auto client = cancellable(ageestim::NewClient(h.inferenceURL, h.inferenceSecret));
    auto estimate = client.EstimateFace(*file);
    if (!estimate) {
        // Only a missing model becomes a 503 with a hint on what to install; other failures of the
        // call, such as a reply that does not decode, are internal errors.
        if (ageestim::IsNotAvailable(estimate.error())) {
            return w.error(503, "age model not loaded on ai server (install insightface or provide age_dex.onnx)");
        }
        return internalError(w, "EstimateFaceAge/ai", estimate.error());
    }
    // The transaction opens only after the server has answered, so the slow model call does not
    // hold up other writes.
    Status stored = h.writer.WriteTx([&](db::Connection& c) { return ageestim::StoreEstimate(c, *faceID, *estimate); });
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
    auto count = ageestim::CountEstimatedFaces(*h.db);
    if (!count) return internalError(w, "AgeEstimationStatus", count.error());
    // The two flags are reported separately: "enabled" can be true while "expert_mode" is false,
    // and the gate still refuses estimates then.
    writeJSON(w, ordered_json{{"expert_mode", settingIsTrue(*h.db, "expertMode")},
                              {"enabled", settingIsTrue(*h.db, "ageEstimationEnabled")},
                              {"estimated_count", *count},
                              {"warning", kStatusWarning},
                              {"ethics_review", "ER-007"},
                              {"model_card", "MC-007"}});
}

void ClearAllAgeEstimations(Handler& h, http::Request&, http::ResponseWriter& w) {
    // The callback can return only a Status, so the count leaves the transaction through this
    // variable; it is sent only once the whole write has succeeded.
    int64_t cleared = 0;
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto n = ageestim::ClearEstimates(c);
        if (!n) return n.error();
        cleared = *n;
        return OkStatus();
    });
    if (!st) return internalError(w, "ClearAllAgeEstimations", st.error());
    writeJSON(w, ordered_json{{"status", "cleared"}, {"cleared", cleared}});
}

}  // namespace mavlet::api
