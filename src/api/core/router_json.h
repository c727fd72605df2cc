// The plain JSON reply of the routes that run outside the shared request
// handler object (system, update, encryption, model and face-scan queue routes).
#pragma once

#include <nlohmann/json.hpp>

#include "http/response.h"

namespace mavlet::api {

// Content-Type only, HTML-safe, trailing LF.
void writeRouterJSON(http::ResponseWriter& w, const nlohmann::ordered_json& value);

}  // namespace mavlet::api
