// The fixity endpoints: a check on request and the report of the last run.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/fixity/check?limit=<n>: runs a check inside the request and
// answers its report; 409 with the cause while another check runs or when
// the media cannot be selected.
void RunFixityCheck(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/fixity/last: the report of the last run (zero before the first).
void LastFixityReport(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
