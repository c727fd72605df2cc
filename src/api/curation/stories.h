// Stories for the start page: this day in earlier years, recent highlights,
// the person and the tag most present among recent imports.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/stories: {"count", "stories"}; stories null when none was made.
void GenerateStories(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
