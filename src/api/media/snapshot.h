// Cover snapshots: a video's cover image (thumbs/<id>.jpg, the file the
// thumbnail generator writes) replaced by a chosen frame, optionally cropped,
// by an uploaded picture, or by the default frame again; and single frames of
// a video as JPEG for the frame chooser.
#pragma once

#include <cstddef>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/media/{id}/frame?t=<position>: the frame as JPEG, 640 pixels wide.
void GetVideoFrame(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/snapshot {"timestamp": s, "crop": {"w","h","x","y"}}.
void SetSnapshot(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/snapshot-upload, multipart field "image" (JPEG or PNG).
void UploadSnapshot(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/media/{id}/snapshot: the default frame at 10 % of the duration.
void ResetSnapshot(Handler& h, http::Request& req, http::ResponseWriter& w);

// Largest accepted cover upload.
inline constexpr std::size_t kMaxCoverUploadBytes = 20u << 20;

}  // namespace mavlet::api
