// The routes of the processing freeze (the switch itself and its audit rows
// live in the privacy component).
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/freeze, DELETE /api/freeze, GET /api/freeze.
void SetProcessingFreeze(Handler& h, http::Request& req, http::ResponseWriter& w);
void RemoveProcessingFreeze(Handler& h, http::Request& req, http::ResponseWriter& w);
void GetProcessingFreeze(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
