#include "api/media/stream.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "api/core/reply.h"
#include "api/media/encoder_slots.h"
#include "api/media/photo_rendering.h"
#include "applog/applog.h"
#include "library/media_files.h"
#include "mediatool/mediatool.h"
#include "mediatool/picture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "mediatool/ffmpeg_run.h"

namespace mavlet::api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVTTType = "text/vtt; charset=utf-8";
constexpr size_t kTranscodePiece = 64 * 1024;
// Stream copy of at most an hour of media; generous for slow disks.
constexpr auto kClipDeadline = std::chrono::minutes(30);
// Subtitle files are small; anything bigger is not one.
constexpr size_t kMaxSubtitleBytes = 32u << 20;

const std::map<std::string, std::string, std::less<>>& mimeTable() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
        {".mov", "video/quicktime"},
        {".wmv", "video/x-ms-wmv"},
        {".flv", "video/x-flv"},
        {".ogv", "video/ogg"},
        {".ts", "video/mp2t"},
        {".m2ts", "video/mp2t"},
        {".mpg", "video/mpeg"},
        {".mpeg", "video/mpeg"},
        {".3gp", "video/3gpp"},
        {".asf", "video/x-ms-asf"},
        {".divx", "video/x-msvideo"},
        {".vob", "video/mpeg"},
        {".rm", "application/vnd.rn-realmedia"},
        {".rmvb", "application/vnd.rn-realmedia-vbr"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".tiff", "image/tiff"},
        {".tif", "image/tiff"},
        {".heic", "image/heic"},
        {".heif", "image/heif"},
        {".avif", "image/avif"},
        {".svg", "image/svg+xml"},
    };
    return table;
}

// The text from the last "." of the last path element; "" when it has none.
std::string extensionOf(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

// The path less its extension: the stem that subtitle sidecars share.
std::string sidecarBase(const std::string& path) { return path.substr(0, path.size() - extensionOf(path).size()); }

// The last element of a stored name, whichever separator it was written with.
std::string lastElement(const std::string& name) {
    const size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

struct MediaRef {
    std::string stored;
    std::string path;  // absolute, as named (sidecars sit beside this name)
    std::optional<double> duration;
};

// The media row by id alone (trashed items included); nullopt when none.
Result<std::optional<MediaRef>> findMedia(Handler& h, int64_t id) {
    auto source = library::GetStreamSource(*h.db, id);
    if (!source) return source.error();
    if (!*source) return std::optional<MediaRef>();
    const library::StreamSource& found = **source;
    return std::optional<MediaRef>(MediaRef{found.StoredPath, h.resolvePath(found.StoredPath), found.Duration});
}

// The row of the path id, answering 400, 404 or 500 itself when there is none.
std::optional<MediaRef> requireMedia(Handler& h, http::Request& req, http::ResponseWriter& w, int64_t& id) {
    auto parsed = pathID(req, w);
    if (!parsed) return std::nullopt;
    id = *parsed;
    auto media = findMedia(h, id);
    if (!media) {
        internalError(w, "media lookup", media.error());
        return std::nullopt;
    }
    if (!*media) w.error(404, "not found");
    return *media;
}

// ---- live transcode ----

// A silent ffmpeg with a patient client is the one case the stream itself
// cannot notice (pauses end at the write deadline). Playback takes about the
// media's length, so the cap is that with room for pauses and seeks.
std::chrono::milliseconds transcodeDeadline(const std::optional<double>& duration) {
    if (!duration || !std::isfinite(*duration) || *duration <= 0) return std::chrono::hours(6);
    const double seconds = std::min(3600.0 + 2 * *duration, 48 * 3600.0);
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

void streamTranscoded(const platform::HeldFile& file, const MediaRef& media, http::ResponseWriter& w,
                      int64_t maxRunning) {
    const EncoderSlot place = EncoderSlot::TryTake(maxRunning);
    if (!place.taken()) return w.error(503, "too many live transcodes running, try again later");
    const auto deadline = transcodeDeadline(media.duration);
    auto child = mediatool::StartFFmpegPiped(
        {"-i", platform::ChildDescriptorPath(0), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23",
         // 10-bit and 4:4:4 sources would stay so, and browsers decode only 4:2:0.
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "frag_keyframe+empty_moov+faststart", "-f",
         "mp4", "-threads", "2", "pipe:1"},
        {.timeout = deadline, .stderrMode = platform::Output::Discard, .files = {file.fd()}});
    if (!child) {
        LOGF("Transcode: %s", child.error().message.c_str());
        // Only the pipe set-up reports under "start process"; the rest is the exec.
        w.error(500,
                startsWith(child.error().message, "start process") ? "transcode setup failed" : "ffmpeg not available");
        return;
    }
    w.headers().set("Content-Type", "video/mp4");
    {
        KillAtDeadline guard(**child, deadline);
        if (!w.streamFrom((*child)->stdoutFd(), kTranscodePiece)) (*child)->Kill();
    }
    const platform::ProcessResult run = (*child)->Wait();
    if (w.clientGone()) return;
    if (!w.headersSent()) {
        LOGF("Transcode produced nothing: %s", run.describe().c_str());
        return w.error(500, "transcode failed");
    }
    // A cut stream must not end like a complete one.
    if (!run.success()) {
        LOGF("Transcode ended early: %s", run.describe().c_str());
        w.abort();
    }
}

// ---- subtitles ----

// Builds a new string rather than replacing in place: g++ 12 mistakes the
// in-place replace for an overlapping copy (-Wrestrict).
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text.substr(start, at - start)).append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string trimSpace(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    const size_t first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return "";
    return std::string(s.substr(first, s.find_last_not_of(ws) - first + 1));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// In "00:00:01,000 --> 00:00:02,500" the comma after each seconds field.
void fixTimingCommas(std::string& line) {
    for (size_t i = 3; i + 1 < line.size(); ++i) {
        if (line[i] == ',' && line[i - 3] == ':' && isDigit(line[i - 2]) && isDigit(line[i - 1]) &&
            isDigit(line[i + 1])) {
            line[i] = '.';
        }
    }
}

// The length of a cue time ("00:01:02,500", "01:02.5") at the start of `s`;
// 0 when none stands there.
size_t cueTimeLength(std::string_view s) {
    size_t i = 0;
    int fields = 0;
    while (true) {
        const size_t digits = i;
        while (i < s.size() && isDigit(s[i])) ++i;
        if (i == digits) return 0;
        if (++fields < 3 && i < s.size() && s[i] == ':') {
            ++i;
            continue;
        }
        break;
    }
    if (fields < 2) return 0;
    if (i < s.size() && (s[i] == ',' || s[i] == '.')) {
        const size_t digits = ++i;
        while (i < s.size() && isDigit(s[i])) ++i;
        if (i == digits) return 0;
    }
    return i;
}

// A start time, "-->", an end time and perhaps cue settings: a line of any
// other shape that holds "-->" is cue text.
bool isTimingLine(std::string_view line) {
    const size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) return false;
    const std::string start = trimSpace(line.substr(0, arrow));
    if (start.empty() || cueTimeLength(start) != start.size()) return false;
    std::string_view end = line.substr(arrow + 3);
    const size_t first = end.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    end = end.substr(first);
    const size_t length = cueTimeLength(end);
    return length > 0 && (length == end.size() || end[length] == ' ' || end[length] == '\t');
}

// How a line of cue text is made safe for WebVTT. A reader takes a line
// holding "-->" for the timing of a new cue and shows the cue before it
// empty, so that ">" is written "&gt;" whatever the text's source. Plain
// text (a transcript) has "&" and "<" escaped too; SRT text keeps its markup
// (<i>, &amp;) as it was written.
enum class CueSource { PlainText, Markup };

std::string escapeCueLine(std::string_view line, CueSource source) {
    constexpr std::string_view kGreaterThan = "&gt;";
    if (source == CueSource::Markup) {
        std::string out(line);
        for (size_t at = out.find("-->"); at != std::string::npos; at = out.find("-->", at + 2)) {
            out.replace(at + 2, 1, kGreaterThan);
        }
        return out;
    }
    std::string escaped;
    for (char c : line) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += kGreaterThan;
        else
            escaped += c;
    }
    return escaped;
}

// "HH:MM:SS.mmm", rounded to the millisecond so a time never prints as 60 s.
std::string cueTime(double seconds) {
    const long long ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000) : 0;
    return strprintf("%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

// Transcript text is plain text: escaped for WebVTT, and without blank lines,
// which would end the cue early.
std::string cueText(std::string_view text) {
    std::string escaped = escapeCueLine(text, CueSource::PlainText);
    escaped = replaceAll(replaceAll(escaped, "\r\n", "\n"), "\r", "\n");
    std::string out;
    for (const auto& line : splitString(escaped, '\n')) {
        if (trimSpace(line).empty()) continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// Sidecars are served without a token: only a regular file that is not a
// link counts, and only under the media roots, so a planted link (or a
// linked folder) cannot lead to another file. Its real path, to open.
std::optional<std::string> subtitleFile(Handler& h, const std::string& path) {
    if (!platform::IsPlainFile(path)) return std::nullopt;
    auto real = h.sidecarFile(path);
    if (!real) return std::nullopt;
    return *real;
}

std::string transcriptVTT(const std::vector<library::TranscriptCue>& cues) {
    std::string vtt = "WEBVTT\n\n";
    for (const auto& s : cues) {
        vtt += cueTime(s.Start) + " --> " + cueTime(s.End) + "\n" + cueText(s.Text) + "\n\n";
    }
    return vtt;
}

// ---- clips ----

std::string absoluteNormal(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : abs).lexically_normal().string();
}

// Cuts the span into a temporary file beside `output` and renames it into
// place; a run that leaves nothing behind is a failure.
Status cutClip(const std::string& source, const std::string& output, double start, double end) {
    const std::string tmp = platform::TempNameBeside(output) + ".mp4";  // the extension picks the muxer
    Status st =
        mediatool::RunFFmpegChecked("ffmpeg",
                                    {"-y", "-ss", strprintf("%.3f", start), "-i", mediatool::FileArgument(source), "-t",
                                     strprintf("%.3f", end - start), "-c", "copy", tmp},
                                    kClipDeadline);
    if (st) st = mediatool::RequireOutput(tmp);
    if (st) st = platform::RenameReplace(tmp, output);
    if (!st) (void)platform::RemoveFile(tmp);  // clean-up; the failure is returned
    return st;
}

}  // namespace

std::string streamContentType(const std::string& path) {
    const auto& table = mimeTable();
    auto found = table.find(toLower(extensionOf(path)));
    return found != table.end() ? found->second : "application/octet-stream";
}

std::string srtToVTT(std::string_view srt) {
    // Older SRT files are mostly Windows-1252; a byte order mark would join the first cue.
    std::string text = replaceAll(platform::TextFileAsUTF8(srt), "\r\n", "\n");
    std::string converted;
    for (auto line : splitString(trimSpace(text), '\n')) {
        if (isTimingLine(line)) {
            fixTimingCommas(line);
        } else {
            line = escapeCueLine(line, CueSource::Markup);
        }
        if (!converted.empty()) converted += '\n';
        converted += line;
    }
    return "WEBVTT\n\n" + converted + "\n";
}

void StreamMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t id = 0;
    auto media = requireMedia(h, req, w, id);
    if (!media) return;
    // Needs no token: only a file under the media roots is ever read, the
    // one held open here.
    const auto file = h.openMediaFile(media->stored);
    if (!file) return w.error(404, "not found");
    if (req.query("transcode") == "1") {
        if (mediatool::NeedsJPEGRendering(media->path)) return ServeJPEGRendering(h, *file, w);
        return streamTranscoded(*file, *media, w, h.cfg->Concurrent.HeavyOps());
    }
    w.headers().set("Content-Type", streamContentType(media->path));
    w.serveOpenFile(req, file->fd(), file->name());
}

void ServePreviewClip(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    const std::string dir = h.cfg->PreviewDir();
    std::string clip = strprintf("%s/%lld.mp4", dir.c_str(), static_cast<long long>(*id));
    if (!platform::PathExists(clip)) {
        if (!h.thumb) return w.error(500, "preview generation failed: no thumbnailer");
        auto made = h.thumb->GeneratePreviewClip(*id);
        // A photo has no clip to make: said at once, without an ffmpeg run.
        if (!made && made.error().code == thumbnailer::kNotAVideo) return w.error(404, "not a video");
        if (!made) {
            // The reply names the cause in one line; ffmpeg's whole output
            // (its banner, the stream list) goes to the log.
            LOGF("Preview clip of %lld: %s", static_cast<long long>(*id), made.error().message.c_str());
            return w.error(500, "preview generation failed: " + mediatool::OneLineReason(made.error()));
        }
        clip = dir + "/" + lastElement(*made);
    }
    w.serveFile(req, clip, http::ResponseWriter::Links::Refuse);
}

void ServeSubtitles(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t id = 0;
    auto media = requireMedia(h, req, w, id);
    if (!media) return;
    const std::string base = sidecarBase(media->path);

    if (auto vtt = subtitleFile(h, base + ".vtt")) {
        // Served as it lies when it is UTF-8 already, else as converted text.
        if (auto text = platform::ReadPlainFile(*vtt, kMaxSubtitleBytes)) {
            if (std::string utf8 = platform::TextFileAsUTF8(*text); utf8 != *text)
                return w.writeText(200, kVTTType, utf8);
        }
        w.headers().set("Content-Type", kVTTType);
        return w.serveFile(req, *vtt, http::ResponseWriter::Links::Refuse);
    }
    if (auto srt = subtitleFile(h, base + ".srt")) {
        auto text = platform::ReadPlainFile(*srt, kMaxSubtitleBytes);
        if (!text) {
            LOGF("Subtitles of %lld: %s", static_cast<long long>(id), text.error().message.c_str());
            return w.error(500, "failed to read subtitle file");
        }
        return w.writeText(200, kVTTType, srtToVTT(*text));
    }
    auto segments = library::GetTranscriptCues(*h.db, id);
    if (!segments) return internalError(w, "transcript query", segments.error());
    if (segments->empty()) return w.error(404, "no subtitles found");
    w.writeText(200, kVTTType, transcriptVTT(*segments));
}

void DeleteSubtitles(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto media = findMedia(h, *id);
    if (!media) return internalError(w, "DeleteSubtitles", media.error());
    if (!*media) return w.error(404, "not found");
    if (Status st = library::DeleteTranscripts(h.writer, *id); !st)
        return internalError(w, "DeleteSubtitles", st.error());

    const std::string base = sidecarBase((*media)->path);
    for (const char* ext : {".srt", ".vtt"}) {
        // A sidecar that leads out of the media roots is left alone.
        if (!h.sidecarFile(base + ext)) continue;
        if (Status removed = platform::RemoveFile(base + ext); !removed) {
            return internalError(w, "DeleteSubtitles", removed.error());
        }
    }
    replyStatus(w, "deleted");
}

void ServeTrickplay(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto stored = library::GetTrickplayName(*h.db, *id);
    if (!stored) return internalError(w, "trickplay lookup", stored.error());
    if (!stored->has_value() || (*stored)->empty()) return w.error(404, "no trickplay");
    const std::string name = lastElement(**stored);
    if (name.empty() || name == "." || name == "..") return w.error(400, "invalid trickplay path");
    w.headers().set("Content-Type", kVTTType);
    w.serveFile(req, h.cfg->DataDir + "/trickplay/" + name, http::ResponseWriter::Links::Refuse);
}

void ExtractClip(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    double start = 0, end = 0;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("start", start).get("end", end); }, "invalid body"))
        return;
    if (!(start >= 0 && start < end && end - start <= 3600)) return w.error(400, "invalid timestamps");

    auto media = findMedia(h, *id);
    if (!media) return internalError(w, "ExtractClip", media.error());
    if (!*media) return w.error(404, "not found");
    // Stream copy from past the end would copy the last key-frame span instead.
    const auto& duration = (*media)->duration;
    if (duration && *duration > 0 && start >= *duration) return w.error(400, "invalid timestamps");

    const std::string dir = h.cfg->DataDir + "/clips";
    if (Status made = platform::MakeDirs(dir, 0755); !made) return internalError(w, "ExtractClip", made.error());
    const std::string output =
        dir + "/" + strprintf("clip_%lld_%.0f-%.0f.mp4", static_cast<long long>(*id), start, end);
    if (!startsWith(absoluteNormal(output), absoluteNormal(dir) + "/")) return w.error(400, "invalid output path");

    const auto source = h.mediaFile((*media)->stored, pathutil::Missing::Allow);
    if (!source) return w.error(404, "not found");
    if (Status cut = cutClip(*source, output, start, end); !cut) {
        return w.error(500, "clip extraction failed: " + cut.error().message);
    }
    writeJSON(w, {{"path", output}, {"status", "ok"}});
}

}  // namespace mavlet::api
