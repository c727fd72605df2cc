// The network log: the record of the newest outgoing requests, as the user sees it.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/network-log: {"entries":[...oldest first...],"info":...}; never fails.
void GetNetworkLog(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
