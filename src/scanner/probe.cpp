/*
 * Turns ffprobe's JSON into a ProbeResult and corrects the picture size of HEIF photos from the
 * file itself. Both probe entry points run ffprobe, pass its text to ParseProbeOutput and, with
 * the file open, let the HEIF step adjust the outcome, which can even replace a failed probe by a
 * result. The parser takes the format block first, then the streams, then the position, and a
 * value that is absent or does not read leaves its field at zero or empty. CountStreams runs a
 * smaller ffprobe query of its own under the same deadline.
 */
#include "scanner/probe.h"

#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <vector>

#include "image/image.h"
#include "mediatool/mediatool.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::scanner {

ProbeFunc ProbeFile = DefaultProbe;

namespace {

using nlohmann::json;

std::string_view trimSpace(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// A decimal number with an optional sign; the whole text must read and the
// value must be finite.
std::optional<double> parseDecimal(std::string_view s) {
    // std::from_chars does not accept a leading plus, so it is removed first. The second check
    // keeps "+-5" from then reading as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text such as "12abc", and the finite check refuses "inf" and
    // "nan", which std::from_chars does read.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<int64_t> parseInteger(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string textMember(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

int64_t intMember(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    return it->get<int64_t>();
}

// "30000/1001" gives 29.97...; nullopt when it does not read or the
// denominator is not above 0.
std::optional<double> parseFrameRate(std::string_view s) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto num = parseDecimal(s.substr(0, slash));
    auto den = parseDecimal(s.substr(slash + 1));
    // ffprobe writes "0/0" for an unknown rate; the test on the denominator turns that into
    // nullopt and avoids the division.
    if (!num || !den || *den <= 0) return std::nullopt;
    return *num / *den;
}

// Looks for a position in one set of tags; sets lat/lon as found.
void searchGPS(const json& tags, double& lat, double& lon) {
    if (!tags.is_object()) return;
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (!it->is_string()) continue;
        const std::string key = toLower(it.key());
        const std::string value = it->get<std::string>();
        // A key can match here and below: for "GPSLatitude" with "48.8577" ParseISO6709 finds no
        // second sign and gives nullopt, so the value goes on to the latitude test. A full
        // position ends the search at once, so later tags can't overwrite it.
        if (key.find("location") != std::string::npos || key.find("gps") != std::string::npos) {
            if (auto pos = ParseISO6709(value)) {
                lat = pos->first;
                lon = pos->second;
                return;
            }
        }
        if (key.find("latitude") != std::string::npos) {
            if (auto v = parseDecimal(trimSpace(value))) lat = *v;
        }
        if (key.find("longitude") != std::string::npos) {
            if (auto v = parseDecimal(trimSpace(value))) lon = *v;
        }
    }
}

void readStreams(const json& streams, ProbeResult& out) {
    if (!streams.is_array()) return;
    for (const auto& s : streams) {
        if (!s.is_object()) continue;
        const std::string type = textMember(s, "codec_type");
        // A later stream overrides only the values it carries.
        const std::string codec = textMember(s, "codec_name");
        if (type == "audio") {
            if (!codec.empty()) out.CodecAudio = codec;
        } else if (type == "video") {
            if (!codec.empty()) out.CodecVideo = codec;
            const int64_t w = intMember(s, "width"), h = intMember(s, "height");
            // Both sides must be known, so a stream lacking one keeps an earlier stream's size
            // instead of giving "1920x0".
            if (w > 0 && h > 0)
                out.Resolution = strprintf("%lldx%lld", static_cast<long long>(w), static_cast<long long>(h));
            if (auto fps = parseFrameRate(textMember(s, "r_frame_rate"))) out.Framerate = *fps;
        }
    }
}

void readGPS(const json& root, ProbeResult& out) {
    auto fmt = root.find("format");
    if (fmt != root.end() && fmt->is_object()) {
        if (auto tags = fmt->find("tags"); tags != fmt->end()) searchGPS(*tags, out.Latitude, out.Longitude);
    }
    // Zero in both fields means that no position was found. The container's tags win, and stream
    // tags are searched just until one of them sets a nonzero value.
    if (out.Latitude != 0 || out.Longitude != 0) return;
    auto streams = root.find("streams");
    if (streams == root.end() || !streams->is_array()) return;
    for (const auto& s : *streams) {
        if (!s.is_object()) continue;
        if (auto tags = s.find("tags"); tags != s.end()) searchGPS(*tags, out.Latitude, out.Longitude);
        if (out.Latitude != 0 || out.Longitude != 0) return;
    }
}

}  // namespace

std::optional<std::pair<double, double>> ParseISO6709(std::string_view text) {
    std::string_view s = trimSpace(text);
    if (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.size() < 3) return std::nullopt;
    // The search starts at 1 to pass over the latitude's own sign. In "+48.8577+002.2950+035.000"
    // lonStart is 8 and lonEnd is 17, which gives 48.8577 and 2.295; without an altitude lonEnd is
    // npos and the longitude runs to the end.
    const auto lonStart = s.find_first_of("+-", 1);
    if (lonStart == std::string_view::npos) return std::nullopt;
    const auto lonEnd = s.find_first_of("+-", lonStart + 1);
    auto lat = parseDecimal(s.substr(0, lonStart));
    auto lon =
        parseDecimal(s.substr(lonStart, lonEnd == std::string_view::npos ? std::string_view::npos : lonEnd - lonStart));
    if (!lat || !lon) return std::nullopt;
    // Also refuses the form with degrees and minutes run together when it leaves the range:
    // "+4851.46" reads as 4851.46, far above 90.
    if (*lat < -90 || *lat > 90 || *lon < -180 || *lon > 180) return std::nullopt;
    return std::make_pair(*lat, *lon);
}

Result<ProbeResult> ParseProbeOutput(std::string_view text) {
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return Error("probe output is not JSON");
    ProbeResult out;
    if (auto fmt = root.find("format"); fmt != root.end() && fmt->is_object()) {
        out.Container = textMember(*fmt, "format_name");
        if (auto d = parseDecimal(textMember(*fmt, "duration"))) out.Duration = *d;
        if (auto b = parseInteger(textMember(*fmt, "bit_rate"))) out.Bitrate = *b;
    }
    if (auto streams = root.find("streams"); streams != root.end()) {
        readStreams(*streams, out);
        if (streams->is_array()) {
            out.Streams = static_cast<int>(streams->size());
            for (const auto& s : *streams) {
                if (!s.is_object()) continue;
                out.StreamList.push_back({static_cast<int>(intMember(s, "index")), textMember(s, "codec_type"),
                                          textMember(s, "codec_tag_string")});
            }
        }
    }
    readGPS(root, out);
    return out;
}

namespace {

Result<ProbeResult> probe(const std::string& path, std::vector<int> files) {
    auto out = mediatool::RunFFprobe({"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path},
                                     kProbeTimeout, std::move(files));
    if (!out) return out.error();
    return ParseProbeOutput(*out);
}

// ffprobe finds no picture in a HEIF photo (it looks for a movie there): its
// size as shown comes from the file's own header, whatever ffprobe said.
Result<ProbeResult> withHEIFSize(int fd, Result<ProbeResult> probed) {
    char head[64];
    // pread leaves the file offset where it was, so a caller's open descriptor isn't moved by this
    // look at the header.
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got <= 0 || !image::LooksLikeHEIF(std::string_view(head, static_cast<size_t>(got)))) return probed;
    auto size = image::HEIFSize(fd);
    if (!size) return probed;
    // A failed probe is replaced by a result that carries the size alone, so a photo ffprobe can't
    // read still counts as probed.
    ProbeResult out = probed ? std::move(*probed) : ProbeResult{};
    out.Resolution = strprintf("%dx%d", size->width, size->height);
    return out;
}

}  // namespace

Result<ProbeResult> DefaultProbe(const std::string& path) {
    auto probed = probe(path, {});
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return probed;
    probed = withHEIFSize(fd, std::move(probed));
    ::close(fd);
    return probed;
}

// The descriptor is handed over as the first in the list, which ChildDescriptorPath(0) names;
// nothing here closes it, so that stays with the caller.
Result<ProbeResult> ProbeOpenFile(int fd) { return withHEIFSize(fd, probe(platform::ChildDescriptorPath(0), {fd})); }

Result<int> CountStreams(const std::string& path) {
    auto out = mediatool::RunFFprobe({"-v", "quiet", "-print_format", "json", "-show_streams", path}, kProbeTimeout);
    if (!out) return out.error();
    json doc = json::parse(*out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("ffprobe: output is not JSON");
    auto streams = doc.find("streams");
    // JSON without a stream list counts as zero streams, not as an error.
    if (streams == doc.end() || !streams->is_array()) return 0;
    return static_cast<int>(streams->size());
}

}  // namespace mavlet::scanner
