// Technical data of a media file, read with ffprobe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mediafile/rewrite.h"
#include "platform/result.h"

namespace mavlet::scanner {

// Zero and empty mean unknown.
struct ProbeResult {
    double Duration = 0;  // seconds
    std::string CodecVideo;
    std::string CodecAudio;
    std::string Resolution;                         // "<width>x<height>"
    double Framerate = 0;                           // frames per second
    int64_t Bitrate = 0;                            // bits per second
    std::string Container;                          // ffprobe format_name as reported
    double Latitude = 0;                            // degrees
    double Longitude = 0;                           // degrees
    int Streams = 0;                                // streams in the file (the marker rewrite must keep them all)
    std::vector<mediafile::StreamInfo> StreamList;  // each stream's type and codec tag, in file order
};

using ProbeFunc = std::function<Result<ProbeResult>(const std::string& path)>;

// The probe the import uses; replaceable (tests substitute it). Defaults to
// DefaultProbe.
extern ProbeFunc ProbeFile;

// Runs ffprobe on the file and reads its JSON output.
Result<ProbeResult> DefaultProbe(const std::string& path);
// The same for an open file, which ffprobe reads by descriptor.
Result<ProbeResult> ProbeOpenFile(int fd);

// Reads ffprobe's JSON (-show_format -show_streams); an error when the text
// is not JSON.
Result<ProbeResult> ParseProbeOutput(std::string_view json);

// Decimal degrees of an ISO 6709 text such as "+48.8577+002.2950+035.000/"
// (latitude, longitude; an altitude is ignored).
std::optional<std::pair<double, double>> ParseISO6709(std::string_view text);

// Number of streams ffprobe finds in the file.
Result<int> CountStreams(const std::string& path);

// Deadline of one ffprobe run.
inline constexpr std::chrono::seconds kProbeTimeout{120};

}  // namespace mavlet::scanner
