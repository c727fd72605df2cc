// AI incident reports: a user's report of a systematic AI error, audited and
// appended to the local queue file ai_incidents.jsonl in the data directory.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/ai/incident
void ReportAIIncident(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
