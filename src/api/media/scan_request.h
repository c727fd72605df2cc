// The scan request: the library pipeline's relocation of moved files, scan
// and import, thumbnails and stacks in one background task.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/scan: {"status":"scan_started"} or {"status":"already_running"}.
void TriggerScan(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
