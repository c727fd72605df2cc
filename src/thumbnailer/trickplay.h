// Helpers of the trickplay sheet and its WebVTT index.
#pragma once

#include <string>

namespace mavlet::thumbnailer {

// Seconds as "HH:MM:SS.mmm": whole seconds and thousandths both truncated
// (12.29 gives 00:00:12.289); hours are not capped at two digits.
std::string formatVTTTime(double seconds);

// Seconds between sprite frames: 30 above an hour, 10 above ten minutes,
// else the configured interval.
double trickplayInterval(double duration, double configured);

// The shortest decimal text that reads back as v, in the style of "%g"
// without a precision: 5 -> "5", 2.5 -> "2.5", 1e-05 -> "1e-05".
std::string shortestNumber(double v);

// The ffmpeg filter that takes one frame per interval, scaled to the tile.
std::string trickplayFilter(double interval, long long tileW, long long tileH);

}  // namespace mavlet::thumbnailer
