// MP4 conversion in place: a video the browser cannot play well becomes an
// MP4 with H.264 video in its own media folder (an H.264 or H.265 stream is
// copied, any other is re-encoded; the ffmpeg side is mediatool/convert.h),
// in a background task that reports its percentage (conversion/conversion.h).
// The source file moves into the data folder's "originals" archive, from
// where it can be restored or deleted.
#pragma once

#include <cstdint>
#include <string>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/media/{id}/convert-mp4: starts the conversion ("converting" with
// mode, output and archive), or answers that it already runs or that the file
// needs none ("already_compatible").
void ConvertToMP4(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}/original-archive: {"exists": false} or the archived file.
void GetOriginalArchive(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/media/{id}/original-archive: removes the archived source file.
void DeleteOriginalArchive(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/restore-original: the source file back in place of the
// converted one.
void RestoreOriginal(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
