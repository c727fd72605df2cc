// The ffmpeg side of an MP4 conversion: the source's stream list, the command
// that copies H.264 video or encodes any other as H.264 into an MP4, and the
// run that reports its percentage from ffmpeg's progress lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mavlet::mediatool {

struct SourceStream {
    std::string type;
    std::string codec;
    bool attachedPicture = false;
    bool reordered = false;  // B-frames: presentation order differs from decoding order
};

// The streams of the file, in their order; empty when ffprobe could not list
// them. `files` pass to ffprobe by descriptor (see RunLimits).
std::vector<SourceStream> ProbeStreams(const std::string& path, std::chrono::milliseconds timeout,
                                       std::vector<int> files = {});

struct Conversion {
    std::string input;            // the file ffmpeg reads
    std::string output;           // where it writes the MP4
    std::vector<int> files;       // passed to ffmpeg by descriptor (see RunLimits)
    std::string sourceExtension;  // of the source's name, lower case (".avi", ...)
    std::string codecAudio;       // the stored audio codec, used without a stream list
    std::vector<SourceStream> streams;
    bool remux = false;          // the video stream is copied, not encoded afresh
    double durationSeconds = 0;  // for the percentage; 0 when unknown
};

// AVI stores no presentation times: a copied stream with B-frames would play
// its frames out of order in the MP4, so such a video is encoded afresh.
bool NeedsNewTimestamps(const Conversion& c);

// The ffmpeg command line (program first).
std::vector<std::string> ConversionArgs(const Conversion& c);

// Runs the conversion to its end, handing each new percentage to onPercent.
// A stop request kills ffmpeg. The error holds ffmpeg's last words.
Status RunConversion(const Conversion& c, const std::function<void(int64_t)>& onPercent, std::stop_token stop);

// "hh:mm:ss.ff" in seconds; 0 unless the text has exactly three parts.
double ParseFFmpegTime(std::string_view text);
// True for H.264 codec names ("h264", "avc1", ...): the one video codec every
// browser decodes, so the conversion copies it. Any other, H.265/HEVC
// included (which Chromium and Firefox do not decode in software), is encoded
// afresh as H.264.
bool IsH264Compatible(std::string_view codec);
// True for the sound that Chromium and Firefox both decode in an MP4 (AAC,
// MP3, Opus, FLAC) and for no sound at all: an MP4 with any other sound
// (AC-3, DTS, PCM, ...) still needs the conversion, which makes it AAC.
bool IsSoundBrowsersPlay(std::string_view codec);
// The percentage one ffmpeg progress line reports ("... time=00:00:30.00 ..."),
// at most 100; nullopt without a usable time or a known duration.
std::optional<int64_t> ProgressPercent(std::string_view line, double durationSeconds);

}  // namespace mavlet::mediatool
