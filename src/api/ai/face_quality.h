// Face boxes and image quality of one photo, and the quality of up to 200
// unscored photos per request, over the inference server.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/media/{id}/detect-faces: the boxes as the server found them; nothing is stored.
void DetectMediaFaces(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/quality: the score, stored as quality_score 0 to 100.
void AssessMediaQuality(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/batch-quality: the newest unscored photos, inside the request.
void BatchAssessQuality(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
