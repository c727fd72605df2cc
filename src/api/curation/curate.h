// Curation ranking by a fixed composite score, and the library counts.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/media/auto-curate {"ids"?, "limit"?}: live media by score.
void AutoCurate(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/stats?limit=: counts of the library and its top tags.
void GetMediaStats(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
