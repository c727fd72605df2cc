// Age estimates of stored faces behind a three-part gate (a confirmation on
// every call, expert mode, the feature switch), their status and their
// clearing. Only numbers are stored, never a category.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/faces/{id}/age?confirm=yes
void EstimateFaceAge(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/age-estimation/status (no gate)
void AgeEstimationStatus(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/age-estimation/clear (no gate)
void ClearAllAgeEstimations(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
