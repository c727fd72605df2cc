// The inference server's optional Python packages: their status and the
// installation of one of them, streamed as server-sent events.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/pypkg: {"python", "pip_available", "packages": [...]}.
void ListPypkgStatus(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/pypkg/{name}/install: events "start", "progress"..., then "done" or "error".
void InstallPypkg(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
