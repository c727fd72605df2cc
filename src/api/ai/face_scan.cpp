/*
 * Turns the face-scan requests into calls on the scanner and answers with a short status. The two
 * routes that start work check the consent first and give up without it; progress, pause and stop
 * do not ask. Clearing the queue works on the database and does not touch the scanner object.
 */
#include "api/ai/face_scan.h"

#include "api/core/reply.h"
#include "api/core/router_json.h"
#include "facescan/suggestions.h"
#include "privacy/privacy.h"

namespace mavlet::api {

bool FaceScanHandler::checkFaceConsent(http::ResponseWriter& w) const {
    if (privacy::ConsentGranted(*db, "face_recognition")) return true;
    w.error(403, R"({"error":"face_recognition consent not granted"})");
    return false;
}

void StartFaceScan(Handler& core, http::Request&, http::ResponseWriter& w) {
    FaceScanHandler& h = *core.faceScan;
    if (!h.checkFaceConsent(w)) return;
    // A second start during a scan is no error and answers already_running; only the shutdown is
    // refused with 503.
    switch (h.scanner->Start()) {
        case facescan::FaceScanner::StartResult::Started:
            return replyStatus(w, "started");
        case facescan::FaceScanner::StartResult::AlreadyRunning:
            return replyStatus(w, "already_running");
        case facescan::FaceScanner::StartResult::ShuttingDown:
            return w.error(503, "server is shutting down");
    }
}

void ScanSingleMedia(Handler& core, http::Request& req, http::ResponseWriter& w) {
    FaceScanHandler& h = *core.faceScan;
    // Consent comes before the id, so without it even a malformed id gets the 403.
    if (!h.checkFaceConsent(w)) return;
    auto id = pathID(req, w, "mediaId");
    if (!id) return;
    if (!h.scanner->StartSingle(*id)) return w.error(503, "server is shutting down");
    replyStatus(w, "started");
}

void GetFaceScanProgress(Handler& core, http::Request&, http::ResponseWriter& w) {
    FaceScanHandler& h = *core.faceScan;
    ordered_json reply = facescan::ToJSON(h.scanner->GetProgress());
    // The counters are read by separate calls after the record, so during a running scan they need
    // not match it exactly.
    reply["prefilter_processed"] = h.scanner->ProcessedCount();
    reply["prefilter_skipped"] = h.scanner->SkippedCount();
    writeJSON(w, reply);
}

void PauseFaceScan(Handler& core, http::Request&, http::ResponseWriter& w) {
    FaceScanHandler& h = *core.faceScan;
    h.scanner->Pause();
    replyStatus(w, "paused");
}

void StopFaceScan(Handler& core, http::Request&, http::ResponseWriter& w) {
    FaceScanHandler& h = *core.faceScan;
    h.scanner->Stop();
    replyStatus(w, "stopped");
}

void ClearFaceScanQueue(Handler& h, http::Request&, http::ResponseWriter& w) {
    if (Status cleared = facescan::ClearScanQueue(*h.db); !cleared) {
        return internalError(w, "clearFaceScanQueue", cleared.error());
    }
    writeRouterJSON(w, {{"status", "queue_cleared"}});
}

}  // namespace mavlet::api
