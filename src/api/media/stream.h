// A media item's bytes and companions for the browser: the file itself (with
// byte ranges, or transcoded live to fragmented MP4), the preview clip, the
// subtitle track, the trickplay index, and clips cut out of a video into the
// data folder.
#pragma once

#include <string>
#include <string_view>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/media/{id}/stream[?transcode=1]: the file with byte ranges and
// conditional requests, or with transcode=1 a live H.264/AAC fragmented MP4
// whose ffmpeg ends when the client goes away (a HEIC, HEIF or TIFF photo: its
// JPEG rendering).
void StreamMedia(Handler& h, http::Request& req, http::ResponseWriter& w);

// GET /api/media/{id}/preview-clip: previews/<id>.mp4, made first when missing.
void ServePreviewClip(Handler& h, http::Request& req, http::ResponseWriter& w);

// GET /api/media/{id}/subtitles: the .vtt sidecar, else the .srt sidecar as
// WebVTT, else the stored transcript as WebVTT.
void ServeSubtitles(Handler& h, http::Request& req, http::ResponseWriter& w);

// DELETE /api/media/{id}/subtitles: the transcript and both sidecars.
void DeleteSubtitles(Handler& h, http::Request& req, http::ResponseWriter& w);

// GET /api/media/{id}/trickplay: the WebVTT index of the trickplay sheet.
void ServeTrickplay(Handler& h, http::Request& req, http::ResponseWriter& w);

// POST /api/media/{id}/clip {start, end}: a stream copy of that span into
// clips/clip_<id>_<start>-<end>.mp4 of the data folder.
void ExtractClip(Handler& h, http::Request& req, http::ResponseWriter& w);

// SRT text as WebVTT: CRLF line ends become LF, the millisecond commas of the
// timing lines become periods, cue numbers and text pass unchanged but for a
// "-->" in the text, written "--&gt;" so that the cue keeps its text.
std::string srtToVTT(std::string_view srt);

// The Content-Type of a streamed file by its lower-cased extension;
// "application/octet-stream" for any extension the table lacks.
std::string streamContentType(const std::string& path);

}  // namespace mavlet::api
