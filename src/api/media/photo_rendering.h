// The JPEG rendering of a photo that a browser cannot show itself (HEIC,
// HEIF, TIFF), served by the stream route in place of a live transcode.
#pragma once

#include "api/core/handler.h"
#include "http/response.h"
#include "platform/held_file.h"

namespace mavlet::api {

// The whole picture of the held photo, upright, as image/jpeg, streamed as
// ffmpeg writes it. It holds an encoder place while it runs (waiting a while
// for one, then 503); a HEIF picture larger than image::kMaxHEIFPixels is
// refused with 422 naming its size. The decoded copy goes when it ends.
void ServeJPEGRendering(Handler& h, const platform::HeldFile& file, http::ResponseWriter& w);

}  // namespace mavlet::api
