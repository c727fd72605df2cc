// Feedback from the web UI, relayed to the maker's feedback endpoint through
// the recorded HTTP client, or kept in the audit log when it cannot be sent.
#pragma once

#include <string>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/feedback: {"status":"submitted"} or {"status":"stored_locally"}.
void SubmitFeedback(Handler& h, http::Request& req, http::ResponseWriter& w);

// The endpoint feedback goes to: `feedback_url` of the configuration, else the
// build's address.
std::string feedbackEndpoint(const config::Config& cfg);

}  // namespace mavlet::api
