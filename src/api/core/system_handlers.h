// The configuration routes over config.json: the paths the web UI may see
// and change.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/config.
void GetConfig(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/config {media_paths, vlc_path, player_path, image_viewer_path}:
// present values replace the live ones, then the file is saved.
void UpdateConfig(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
