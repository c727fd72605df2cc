/*
 * Turns a source file into an MP4 by way of ffprobe and ffmpeg. ProbeStreams lists the streams,
 * ConversionArgs builds the command from that list and the remux flag, and RunConversion starts it
 * and follows its standard error until it closes. Each line read there goes through
 * ProgressPercent and ParseFFmpegTime to become a percentage for the callback. Deciding on remux
 * is left to the caller, with NeedsNewTimestamps and IsH264Compatible as the tests for it.
 */
#include "mediatool/convert.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <set>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "mediatool/mediatool.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::mediatool {
namespace {

// Only text can be turned into the MP4's mov_text, so codecs outside this list are left out of the
// output. The match is exact and in lower case, as ffprobe writes codec names.
bool isTextSubtitle(const std::string& codec) {
    static const std::set<std::string> kText{"subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text"};
    return kText.count(codec) > 0;
}

// The specifier picks the output audio stream, and an empty one means all of them. For "ac3" and
// ":1" this adds "-c:a:1 aac -b:a:1 192k".
void appendAudioArgs(std::vector<std::string>& args, const std::string& codec, const std::string& specifier) {
    if (toLower(codec).find("aac") != std::string::npos) {
        args.insert(args.end(), {"-c:a" + specifier, "copy"});
    } else {
        args.insert(args.end(), {"-c:a" + specifier, "aac", "-b:a" + specifier, "192k"});
    }
}

// Reads ffmpeg's standard error to its end, reporting the progress lines;
// returns the last part of the text for an error message.
std::string followProgress(int fd, double duration, const std::function<void(int64_t)>& onPercent) {
    // `pending` holds the line not yet complete, as a read can end in the middle of one; `tail`
    // keeps the latest text for the error message.
    std::string pending, tail;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        tail.append(buf, static_cast<size_t>(n));
        // Cut to 1024 bytes only once it passes 2048, so memory stays bounded without moving the
        // text on each read.
        if (tail.size() > 2048) tail.erase(0, tail.size() - 1024);
        size_t end;
        // ffmpeg ends its progress lines with a carriage return to overwrite them on a terminal,
        // so both characters end a line. The empty line inside "\r\n" holds no time and reports
        // nothing.
        while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
            if (auto pct = ProgressPercent(std::string_view(pending).substr(0, end), duration)) onPercent(*pct);
            pending.erase(0, end + 1);
        }
    }
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    return tail.size() > 400 ? tail.substr(tail.size() - 400) : tail;
}

}  // namespace

std::vector<SourceStream> ProbeStreams(const std::string& path, std::chrono::milliseconds timeout,
                                       std::vector<int> files) {
    auto out = RunFFprobe(
        {"-v", "error", "-show_entries",
         "stream=index,codec_type,codec_name,has_b_frames:stream_disposition=attached_pic", "-of", "json", path},
        timeout, std::move(files));
    // Any failure here gives an empty list, which ConversionArgs takes as "streams unknown".
    if (!out) return {};
    auto parsed = nlohmann::json::parse(*out, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("streams") || !parsed["streams"].is_array()) return {};
    std::vector<SourceStream> streams;
    for (const auto& s : parsed["streams"]) {
        SourceStream stream;
        stream.type = s.value("codec_type", "");
        stream.codec = s.value("codec_name", "");
        stream.reordered = s.value("has_b_frames", 0) > 0;
        if (s.contains("disposition") && s["disposition"].is_object()) {
            // Cover art is listed as a video stream; this flag lets ConversionArgs leave it out.
            stream.attachedPicture = s["disposition"].value("attached_pic", 0) == 1;
        }
        streams.push_back(std::move(stream));
    }
    return streams;
}

bool NeedsNewTimestamps(const Conversion& c) {
    if (c.sourceExtension != ".avi") return false;
    return std::any_of(c.streams.begin(), c.streams.end(),
                       [](const SourceStream& s) { return s.type == "video" && s.reordered; });
}

// Every video and audio stream and the text subtitles go into the MP4 (the
// container takes no picture subtitles or attachments; the archived source
// keeps them). Without a readable stream list ffmpeg picks the streams.
std::vector<std::string> ConversionArgs(const Conversion& c) {
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-y", "-i", c.input};
    // Codecs of the kept audio streams in output order, because "-c:a:k" counts the output's audio
    // streams and not the source's. With video, picture subtitle, ac3 and aac, the maps are 0:0,
    // 0:2 and 0:3; audio 0 is encoded and audio 1 copied.
    std::vector<std::string> audioCodecs;
    bool subtitles = false;
    for (size_t i = 0; i < c.streams.size(); ++i) {
        const auto& s = c.streams[i];
        const bool keep = (s.type == "video" && !s.attachedPicture) || s.type == "audio" ||
                          (s.type == "subtitle" && isTextSubtitle(s.codec));
        if (!keep) continue;
        // The position in the list is used as ffmpeg's stream index, so `streams` must hold the
        // source's streams in order and without gaps.
        args.insert(args.end(), {"-map", strprintf("0:%zu", i)});
        if (s.type == "audio") audioCodecs.push_back(s.codec);
        if (s.type == "subtitle") subtitles = true;
    }
    if (c.remux) {
        args.insert(args.end(), {"-c:v", "copy"});
    } else {
        // 4:2:0 keeps the result playable in every browser.
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p"});
    }
    // Without a list there are no "-map" options either, and the stored codec decides for whatever
    // audio ffmpeg picks.
    if (c.streams.empty()) {
        appendAudioArgs(args, c.codecAudio, "");
    } else {
        for (size_t k = 0; k < audioCodecs.size(); ++k) appendAudioArgs(args, audioCodecs[k], strprintf(":%zu", k));
    }
    if (subtitles) args.insert(args.end(), {"-c:s", "mov_text"});
    // "+faststart" puts the index at the front, so playback can begin before the whole file has
    // arrived. "-f mp4" sets the container whatever the output path looks like.
    args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", c.output});
    return args;
}

Status RunConversion(const Conversion& c, const std::function<void(int64_t)>& onPercent, std::stop_token stop) {
    platform::ProcessOptions opts;
    opts.argv = ConversionArgs(c);
    opts.inheritFds = c.files;
    opts.stdoutMode = platform::Output::Discard;
    opts.stderrMode = platform::Output::Pipe;
    auto child = platform::ChildProcess::Start(opts);
    if (!child) return child.error();
    std::string tail;
    {
        // Only while ffmpeg surely runs: once its output ends it may be reaped.
        std::stop_callback killOnStop(stop, [&] { (*child)->Kill(); });
        // Returns when ffmpeg closes its standard error. It has to be read to the end before Wait,
        // or ffmpeg could block on a full pipe. If stop was requested earlier, the callback kills
        // ffmpeg as soon as it is registered, and the run ends as a failure.
        tail = followProgress((*child)->stderrFd(), c.durationSeconds, onPercent);
    }
    const platform::ProcessResult run = (*child)->Wait();
    if (!run.success()) return Error(run.describe() + (tail.empty() ? "" : ": " + tail));
    return OkStatus();
}

double ParseFFmpegTime(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    const auto parts = splitString(text, ':');
    // "00:01:30.50" gives 0 * 3600 + 1 * 60 + 30.5 = 90.5. "N/A", which ffmpeg prints before it
    // has a time, is a single part and gives 0.
    if (parts.size() != 3) return 0;
    double values[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const std::string& p = parts[static_cast<size_t>(i)];
        double v = 0;
        auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        // A part must be a number to its last character; otherwise it counts as 0 and the other
        // parts still add up.
        values[i] = ec == std::errc() && ptr == p.data() + p.size() ? v : 0;
    }
    return values[0] * 3600 + values[1] * 60 + values[2];
}

bool IsH264Compatible(std::string_view codec) {
    const std::string lower = toLower(codec);
    for (const char* name : {"h264", "avc"}) {
        // Matches anywhere in the name, so "avc1" and "H264" both pass.
        if (lower.find(name) != std::string::npos) return true;
    }
    return false;
}

bool IsSoundBrowsersPlay(std::string_view codec) {
    // Whole names are compared here, unlike in IsH264Compatible; the empty entry stands for a file
    // without sound.
    static const std::set<std::string> kPlayed{"", "aac", "mp3", "opus", "flac"};
    return kPlayed.count(toLower(codec)) > 0;
}

std::optional<int64_t> ProgressPercent(std::string_view line, double durationSeconds) {
    if (durationSeconds <= 0) return std::nullopt;
    const size_t at = line.find("time=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(at + 5);
    // The time ends at the next space or line end, or runs to the end of the line when there is
    // none.
    value = value.substr(0, value.find_first_of(" \r\n"));
    const double seconds = ParseFFmpegTime(value);
    if (seconds <= 0) return std::nullopt;
    // 30 s of 120 s gives 25, with fractions cut off. A time slightly past the stated duration,
    // such as 121 s of 120 s, is held at 100.
    return std::min<int64_t>(100, static_cast<int64_t>(seconds / durationSeconds * 100));
}

}  // namespace mavlet::mediatool
