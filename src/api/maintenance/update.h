// The two self-update routes: the check, and the installation with its
// progress messages (the process restarts itself after a success).
#pragma once

#include <memory>
#include <string>

#include "api/core/handler.h"
#include "http/handler.h"
#include "updater/updater.h"

namespace mavlet::api {

// Both work on the handler's updater.
// GET /api/update/check: the update information of the manifest.
void CheckUpdate(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/update/apply: installs the available update from the data directory.
void ApplyUpdate(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
