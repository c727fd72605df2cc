#include "chapters/metadata.h"

#include <cmath>
#include <cstdint>

#include "platform/text.h"

namespace mavlet::chapters {
namespace {

constexpr int64_t kFallbackLengthMs = 30000;
// Far beyond any video, and small enough that START + 30 s cannot overflow.
constexpr double kMaxMs = 9.0e15;

// Seconds as whole milliseconds, truncated, held within [0, kMaxMs].
int64_t toMs(double seconds) {
    const double ms = seconds * 1000;
    if (!(ms > 0)) return 0;  // negative, zero or not a number
    if (ms >= kMaxMs) return static_cast<int64_t>(kMaxMs);
    return static_cast<int64_t>(ms);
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
    for (size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& ch = chapters[i];
        const int64_t start = toMs(ch.start);
        int64_t end;
        if (ch.end > ch.start) {
            end = toMs(ch.end);
        } else if (i + 1 < chapters.size()) {
            end = toMs(chapters[i + 1].start);
        } else if (durationSeconds > 0) {
            end = toMs(durationSeconds);
        } else {
            end = start + kFallbackLengthMs;
        }
        if (end < start) end = start;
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
