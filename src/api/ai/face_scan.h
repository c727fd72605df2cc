// The face-scan routes under /api/face-scan: start, single item, progress,
// pause and stop, thin over the one face scanner of the process.
#pragma once

#include <memory>

#include "api/core/handler.h"
#include "db/db.h"
#include "facescan/facescan.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

class FaceScanHandler {
public:
    FaceScanHandler(std::shared_ptr<facescan::FaceScanner> scanner, db::DB database)
        : scanner(std::move(scanner)), db(std::move(database)) {}

    // Fixed before serving; shared by every request thread.
    std::shared_ptr<facescan::FaceScanner> scanner;
    db::DB db;

    // Answers 403 {"error":"face_recognition consent not granted"} (plain
    // text) and returns false when the consent is not granted.
    bool checkFaceConsent(http::ResponseWriter& w) const;
};

// The routes on the face-scan handler object take the shared request handler,
// like every route, and work on its `faceScan` (the router set-up binds them
// only when there is one).

// POST /api/face-scan/start: {"status":"started"} or {"status":"already_running"}.
void StartFaceScan(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/face-scan/{mediaId}: {"status":"started"}; the item is scanned in the background.
void ScanSingleMedia(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/face-scan/progress: the progress record with the pre-filter counters.
void GetFaceScanProgress(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/face-scan/pause: {"status":"paused"}.
void PauseFaceScan(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/face-scan/stop: {"status":"stopped"}.
void StopFaceScan(Handler& core, http::Request& req, http::ResponseWriter& w);

// POST /api/face-scan/rescan: clears the scan state of every item, so the next
// full scan covers the whole library again; no consent is asked. Bound with
// or without a face scanner.
void ClearFaceScanQueue(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
