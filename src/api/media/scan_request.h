// The scan request: relocation of moved files, scan and import, thumbnails
// and stacks in one background task.
#pragma once

#include <cstdint>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/scan: {"status":"scan_started"} or {"status":"already_running"}.
void TriggerScan(Handler& h, http::Request& req, http::ResponseWriter& w);

// Re-points missing media rows to a single file of the same name (any letter
// case) and size under the roots, unless another row names that file; the
// number of rows changed.
int64_t autoMigratePaths(Handler& h);

}  // namespace mavlet::api
