#include "chapters/metadata.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/text.h"

namespace mavlet::chapters {
namespace {

constexpr int64_t kFallbackLengthMs = 30000;
// About 24 days: beyond any video, and a time every container stores. MP4
// keeps a chapter as a sample whose length must fit 32 bits of milliseconds
// (longer ones lose their titles), Matroska in 64 bits of nanoseconds.
constexpr int64_t kMaxMs = 2'147'483'647;

// Seconds as whole milliseconds, truncated, held within [0, limitMs].
int64_t toMs(double seconds, int64_t limitMs) {
    const double ms = seconds * 1000;
    if (!(ms > 0)) return 0;  // negative, zero or not a number
    if (ms >= static_cast<double>(limitMs)) return limitMs;
    return static_cast<int64_t>(ms);
}

// The latest time a chapter may take: the end of the video when known.
int64_t chapterLimitMs(double durationSeconds) {
    const int64_t duration = toMs(durationSeconds, kMaxMs);
    return duration > 0 ? duration : kMaxMs;
}

}  // namespace

std::string EscapeTitle(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::vector<Chapter> FromMarkers(const std::vector<MarkerTimes>& markers) {
    std::vector<Chapter> out;
    out.reserve(markers.size());
    for (const auto& m : markers) {
        Chapter ch;
        ch.start = m.start;
        ch.end = m.end.value_or(0);
        ch.title = EscapeTitle(m.label ? *m.label : strprintf("Marker %.0fs", m.start));
        out.push_back(std::move(ch));
    }
    return out;
}

std::string MetadataText(const std::vector<Chapter>& chapters, double durationSeconds) {
    std::string out = ";FFMETADATA1\n";
    const int64_t limit = chapterLimitMs(durationSeconds);
    for (size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& ch = chapters[i];
        const int64_t start = toMs(ch.start, limit);
        int64_t end;
        if (ch.end > ch.start) {
            end = toMs(ch.end, limit);
        } else if (i + 1 < chapters.size()) {
            end = toMs(chapters[i + 1].start, limit);
        } else if (durationSeconds > 0) {
            end = toMs(durationSeconds, limit);
        } else {
            end = std::min(start + kFallbackLengthMs, limit);
        }
        end = std::max(end, start);
        out += strprintf("[CHAPTER]\nTIMEBASE=1/1000\nSTART=%lld\nEND=%lld\ntitle=", static_cast<long long>(start),
                         static_cast<long long>(end));
        out += ch.title;
        out += '\n';
    }
    return out;
}

bool CarriesChapters(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = toLower(path.substr(dot));
    return ext == ".mp4" || ext == ".mkv" || ext == ".mov" || ext == ".m4v";
}

}  // namespace mavlet::chapters
