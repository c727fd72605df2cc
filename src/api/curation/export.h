// The ZIP export: a JSON description of the chosen media items and their
// files, as one archive streamed while it is made.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

inline constexpr size_t kMaxExportItems = 10000;

// POST /api/export/zip {"ids": [...], "all": bool}
void ExportZIP(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
