// The compliance matrix route.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/compliance/matrix: the built-in matrix, parsed anew on each request.
void ServeComplianceMatrix(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
