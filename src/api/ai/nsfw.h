// Content classification of media items (an opt-in feature): one item now,
// every unclassified one in the background, the progress, and a person's
// media split by score.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/media/{id}/nsfw-classify
void ClassifyMediaNSFW(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/nsfw/batch-classify, optional {"ids": [...]}
void BatchClassifyNSFW(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/nsfw/status
void NSFWStatus(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/persons/{id}/media?nsfw=all|sfw|nsfw
void GetPersonMediaByNSFW(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
