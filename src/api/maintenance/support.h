// The support report: a plain-text diagnostic document (in German) that the
// user downloads and may pass on, naming no files, folders or people.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/support-report: the whole report as a text download.
void GenerateSupportReport(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
