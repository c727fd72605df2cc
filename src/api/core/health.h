// The health report and the file-integrity spot check of the settings page.
#pragma once

#include <cstdint>
#include <string>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/health: one traffic-light item per check, always 200.
void GetHealth(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/health/file-integrity: re-hashes up to ten random media files.
void CheckFileIntegrity(Handler& h, http::Request& req, http::ResponseWriter& w);

// Byte sizes for people: "1023 B", "1.5 KB", "400.0 MB", "1.0 GB".
std::string formatBytes(uint64_t bytes);

}  // namespace mavlet::api
