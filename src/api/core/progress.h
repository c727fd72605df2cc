// The progress of long background work, as the browser polls it.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/tasks/progress: every task of the process-wide registry; [] when idle.
void GetTasksProgress(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
