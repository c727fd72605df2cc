// A watermarked copy of one photo or video, drawn by ffmpeg and served as a
// download; the stored file is never written.
#pragma once

#include <string>
#include <string_view>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

inline constexpr size_t kMaxWatermarkTextBytes = 500;

// POST /api/media/{id}/watermark {"text", "position", "opacity", "font_size"}
void WatermarkExport(Handler& h, http::Request& req, http::ResponseWriter& w);

// The text prepared for drawtext=text='<here>' inside a filter graph, so that
// every character is drawn as it is: line feeds, carriage returns and tabs
// become blanks; "\" and "%" are escaped for drawtext's own expansion; "\",
// "'", ":" and blanks for the option parser; and every "'" of that result is
// written as '\'' for the filter-graph parser (inside the quotes, "[", "]",
// "," and ";" are plain). At most 500 bytes, cut only between characters.
std::string EscapeFFmpegText(std::string_view text);

// The drawtext coordinates of a position; unknown positions read "bottom-right".
std::string WatermarkCoordinates(std::string_view position);

}  // namespace mavlet::api
