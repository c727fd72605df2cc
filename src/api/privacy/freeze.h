// The processing freeze: a switch in the settings that stops the AI batch
// runs until it is lifted; setting and lifting it are audited.
#pragma once

#include "api/core/handler.h"
#include "db/db.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// The refusal text of an operation the freeze stops (sent with 403).
inline constexpr const char* kFrozenRefusal = "{\"error\":\"processing is frozen (ISO 31700)\"}";

// True exactly when the setting processing_frozen holds "true"; any other
// value, no row or a failed read give false.
bool IsProcessingFrozen(db::Database& database);

// POST /api/freeze, DELETE /api/freeze, GET /api/freeze.
void SetProcessingFreeze(Handler& h, http::Request& req, http::ResponseWriter& w);
void RemoveProcessingFreeze(Handler& h, http::Request& req, http::ResponseWriter& w);
void GetProcessingFreeze(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
