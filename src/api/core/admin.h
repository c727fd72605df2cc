// Maintenance routes over stored data.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/admin/migrate-paths {old_prefix, new_prefix}: rewrites the start
// of stored media paths (live media and trash records) after files were moved.
void MigratePaths(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
