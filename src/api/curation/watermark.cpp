/*
 * Draws a text onto a temporary copy of one media item with ffmpeg and sends that copy as a
 * download. The handler fills in defaults, finds the row, opens the source, reserves an output
 * name, builds the drawtext filter and runs ffmpeg. From the reservation on it owns the temporary
 * file and removes it on both the failed and the served path. The user's text enters the filter
 * through EscapeFFmpegText, while the position only selects one of five fixed coordinate strings.
 */
#include "api/curation/watermark.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "api/core/reply.h"
#include "api/curation/attachment.h"
#include "curation/media_rows.h"
#include "filenames/filenames.h"
#include "mediatool/ffmpeg_run.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

constexpr std::chrono::minutes kWatermarkTimeout{60};

// Byte length of a UTF-8 character by its lead byte: 0xC3 gives 2, 0xE2 gives 3. A stray
// continuation byte (0x80 to 0xBF) counts as 1, so the caller's loop still advances.
size_t utf8Length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// One character, escaped through the three levels (see the header).
std::string escapeCharacter(std::string_view ch) {
    // The order matters, since each parser undoes one level and hands the rest on. A "%" becomes
    // \% and then \\%; a backslash ends as four; an apostrophe becomes \' and then \'\'' (five
    // bytes).
    std::string expansion;
    if (ch == "\\" || ch == "%") expansion.push_back('\\');
    expansion += ch;
    std::string option;
    for (char c : expansion) {
        if (c == '\\' || c == '\'' || c == ':' || c == ' ') option.push_back('\\');
        option.push_back(c);
    }
    std::string graph;
    for (char c : option) {
        if (c == '\'')
            graph += "'\\''";
        else
            graph.push_back(c);
    }
    return graph;
}

// The dot is kept, and a dot in a folder name does not count: "/a.b/clip" gives "", "/a/IMG.JPG"
// gives ".jpg".
std::string extensionOf(const std::string& path) {
    const size_t sep = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
    return toLower(path.substr(dot));
}

std::string lastElement(const std::string& stored) {
    const size_t sep = stored.find_last_of('/');
    return sep == std::string::npos ? stored : stored.substr(sep + 1);
}

std::string systemTempDir() {
    const char* env = std::getenv("TMPDIR");
    return env && *env ? std::string(env) : std::string("/tmp");
}

// A fresh output name of this request alone: "mavlet-wm-<id>-<unique><ext>".
Result<std::string> reserveOutput(int64_t id, const std::string& ext) {
    // mkstemps replaces the six X and needs the suffix length to find them; the extension stays
    // last so that ffmpeg can pick the output format from it. The call creates the file empty,
    // which is why ffmpeg gets "-y" and why a size of zero later counts as no output.
    std::string pattern =
        strprintf("%s/mavlet-wm-%lld-XXXXXX%s", systemTempDir().c_str(), static_cast<long long>(id), ext.c_str());
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), static_cast<int>(ext.size()));
    if (fd < 0) return Error("create " + pattern + ": " + errnoText(errno), errno);
    ::close(fd);
    return std::string(buf.data());
}

bool isPhoto(const std::string& mediaType, const std::string& ext) {
    return mediaType == "photo" || ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

}  // namespace

std::string EscapeFFmpegText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t len = std::min(utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
        std::string_view ch = text.substr(i, len);
        i += len;
        // Control characters that would break the line (or the argument) become blanks.
        if (ch == "\n" || ch == "\r" || ch == "\t" || ch == std::string_view("\0", 1)) ch = " ";
        const std::string escaped = escapeCharacter(ch);
        // The limit counts escaped bytes, and an escape sequence is never split: 100 apostrophes
        // at five bytes each fill all 500, and the next character ends the text.
        if (out.size() + escaped.size() > kMaxWatermarkTextBytes) break;
        out += escaped;
    }
    return out;
}

// w, h, tw and th are drawtext's own variables for frame and text size, evaluated by ffmpeg: a
// text 300 pixels wide in a 1920 pixel frame starts at x=1600 in the right-hand positions.
std::string WatermarkCoordinates(std::string_view position) {
    if (position == "top-left") return "x=20:y=20";
    if (position == "top-right") return "x=w-tw-20:y=20";
    if (position == "bottom-left") return "x=20:y=h-th-20";
    if (position == "center") return "x=(w-tw)/2:y=(h-th)/2";
    return "x=w-tw-20:y=h-th-20";
}

void WatermarkExport(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::string text, position;
    double opacity = 0;
    int64_t fontSize = 0;
    if (!decodeJSON(
            req, w,
            [&](JSONFields& f) {
                f.get("text", text).get("position", position).get("opacity", opacity).get("font_size", fontSize);
            },
            "text required")) {
        return;
    }
    if (text.empty()) return w.error(400, "text required");
    if (position.empty()) position = "bottom-right";
    // Values out of range are replaced, not refused; the initial 0 falls in here too.
    if (opacity <= 0 || opacity > 1) opacity = 0.5;
    if (fontSize < 1 || fontSize > 200) fontSize = 24;

    auto found = curation::LiveMediaFile(*h.db, *id);
    if (!found || !*found) return w.error(404, "media not found");
    const curation::MediaFileRow& media = **found;
    // The last path element is checked because it becomes part of the download's name below.
    if (filenames::hasControlCharacter(lastElement(media.Path))) {
        return w.error(400, filenames::kControlCharacterError);
    }

    const auto file = h.openMediaFile(media.Path, pathutil::Missing::Allow);
    if (!file) return w.error(404, "media not found");
    // Answered as ffmpeg itself would answer a file that is not there.
    if (!file->exists()) return w.error(500, "ffmpeg error: " + file->path() + ": " + errnoText(ENOENT));
    const std::string ext = extensionOf(media.Path);
    auto output = reserveOutput(*id, ext);
    if (!output) return internalError(w, "WatermarkExport", output.error());

    const std::string filter =
        "drawtext=text='" + EscapeFFmpegText(text) + "'" +
        strprintf(":fontsize=%lld:fontcolor=white@%.1f:%s:shadowcolor=black@0.5:shadowx=1:shadowy=1",
                  static_cast<long long>(fontSize), opacity, WatermarkCoordinates(position).c_str());
    // ffmpeg reads the file held open, whatever its name leads to by now.
    std::vector<std::string> args = {"-y", "-i", platform::ChildDescriptorPath(0), "-vf", filter};
    // The filter touches only the picture, so a video's sound is copied without re-encoding.
    if (!isPhoto(media.MediaType, ext)) args.insert(args.end(), {"-codec:a", "copy"});
    args.push_back(*output);
    // The descriptor listed here is the one ChildDescriptorPath(0) names, so `file` has to stay
    // open until the run ends.
    mediatool::CommandOutput run = mediatool::RunFFmpegCapture(args, kWatermarkTimeout, {file->fd()});
    struct stat made;
    if (run.status && (::stat(output->c_str(), &made) != 0 || made.st_size == 0)) run.status = Error("no output");
    if (!run.status) {
        (void)platform::RemoveFile(*output);  // clean-up; the failure is answered
        return w.error(500, "ffmpeg error: " + run.output);
    }
    setAttachment(w, "watermarked_" + lastElement(media.Path));
    w.serveFile(req, *output);
    // Served, or the client left: the copy goes either way; one that will not
    // go is left to the system's clean-up of its temporary folder.
    (void)platform::RemoveFile(*output);
}

}  // namespace mavlet::api
