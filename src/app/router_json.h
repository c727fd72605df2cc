// The entry point's own JSON reply, used by the routes bound in src/app/
// outside the shared request handler (system, update and AI routes).
#pragma once

#include <nlohmann/json.hpp>

#include "http/response.h"

namespace mavlet::app {

// Content-Type only, HTML-safe, trailing LF.
void writeRouterJSON(http::ResponseWriter& w, const nlohmann::ordered_json& value);

}  // namespace mavlet::app
