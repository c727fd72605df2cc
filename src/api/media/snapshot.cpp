#include "api/media/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>

#include "api/core/reply.h"
#include "api/core/write_or_404.h"
#include "http/multipart.h"
#include "library/media_files.h"
#include "mediatool/mediatool.h"
#include "mediatool/ffmpeg_run.h"
#include "mediatool/picture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

// A frame takes one short ffmpeg run; a hung one must not hold the request.
constexpr std::chrono::minutes kFrameDeadline{2};

std::string coverName(int64_t id) { return strprintf("%lld.jpg", static_cast<long long>(id)); }

// ffmpeg picks the image writer by extension, so the temporary name keeps ".jpg".
std::string tempCoverPath(const std::string& dir, int64_t id) {
    return strprintf("%s/.%lld.tmp-%s.jpg", dir.c_str(), static_cast<long long>(id), platform::RandomHex(6).c_str());
}

// A run that exits 0 but leaves no picture has failed too.
Status checkCover(const std::string& tmp) {
    struct stat st;
    if (::stat(tmp.c_str(), &st) != 0 || st.st_size == 0) return Error("ffmpeg wrote no image");
    if (::chmod(tmp.c_str(), 0644) != 0) return Error("chmod " + tmp + ": " + errnoText(errno), errno);
    return OkStatus();
}

// Makes the picture `tmp` the cover of `id`: the row's thumb_path and the
// rename over the cover file in one write transaction, so that a failure of
// either leaves the former cover with its row. Answers a failure itself
// (404 when the row went meanwhile) and returns false; `tmp` is gone then.
bool storeCover(Handler& h, http::ResponseWriter& w, int64_t id, const std::string& tmp, const char* tag) {
    const std::string name = coverName(id);
    return publishOr404(h, w, tag, tmp, h.cfg->ThumbDir() + "/" + name,
                        [&](db::Connection& conn, std::string& refusal) -> Status {
                            auto recorded = library::SetCoverName(conn, id, name);
                            if (!recorded) return recorded.error();
                            if (*recorded) return OkStatus();
                            refusal = "not found";
                            return Error(refusal);
                        });
}

void replyCover(http::ResponseWriter& w, const char* status, const std::string& name) {
    writeJSON(w, json{{"status", status}, {"thumb_path", name}});
}

// One cover picture: the seek before the input ({} for none), what the
// file may hold, the video filter and the JPEG quality.
struct CoverFrame {
    std::vector<std::string> seek;
    mediatool::SourceKind kind;
    std::string filter;
    std::string quality;
};

// Runs ffmpeg writing a new cover picture of `id` from `source` and stores it
// as the cover (`tag` names a failed store). Answers a failure itself and
// returns false.
bool writeCoverFrame(Handler& h, http::ResponseWriter& w, int64_t id, const platform::HeldFile& source,
                     const CoverFrame& frame, const char* tag) {
    if (!source.exists()) {  // answered as ffmpeg itself answers a file that is not there
        w.error(500, "ffmpeg error: " + source.path() + ": " + errnoText(ENOENT));
        return false;
    }
    const std::string dir = h.cfg->ThumbDir();
    if (Status made = platform::MakeDirs(dir, 0755); !made) {
        internalError(w, "Snapshot/thumbs", made.error());
        return false;
    }
    const std::string tmp = tempCoverPath(dir, id);
    auto picture = mediatool::PictureSource::Prepare(mediatool::MediaInput::Held(source), frame.kind,
                                                     platform::TempNameBeside(tmp, ".ppm"));
    if (!picture) {
        w.error(500, "ffmpeg error: " + picture.error().message);
        return false;
    }
    std::vector<std::string> args = frame.seek;
    args.insert(args.end(), {"-i", picture->input(), "-vframes", "1", "-vf", picture->filter(frame.filter), "-q:v",
                             frame.quality, "-y", tmp});
    mediatool::CommandOutput run = mediatool::RunFFmpegCapture(args, kFrameDeadline, {source.fd()});
    Status done = run.status;
    if (done) done = checkCover(tmp);
    if (!done) {
        (void)platform::RemoveFile(tmp);  // clean-up; the failure is answered
        w.error(500, "ffmpeg error: " + done.error().message + " \xE2\x80\x94 " + run.output);
        return false;
    }
    return storeCover(h, w, id, tmp, tag);
}

std::string mediaPath(Handler& h, int64_t id) {
    auto path = library::GetStoredPath(*h.db, id);
    return path && path->has_value() ? **path : std::string();
}

// The media file of `id` held open at its real path under the media roots
// (one that is missing is reported as ffmpeg would); nullopt when there is
// no row or the file lies outside the roots.
std::optional<platform::HeldFile> mediaFileOf(Handler& h, int64_t id) {
    const std::string stored = mediaPath(h, id);
    if (stored.empty()) return std::nullopt;
    auto file = h.openMediaFile(stored, pathutil::Missing::Allow);
    if (!file) return std::nullopt;
    return std::move(*file);
}

bool looksLikeJPEGOrPNG(std::string_view data) {
    static constexpr std::string_view kJPEG("\xFF\xD8\xFF", 3);
    static constexpr std::string_view kPNG("\x89PNG\r\n\x1A\n", 8);
    return startsWith(data, kJPEG) || startsWith(data, kPNG);
}

}  // namespace

void GetVideoFrame(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    const auto file = mediaFileOf(h, *id);
    if (!file) return w.error(404, "not found");
    if (!file->exists()) return w.error(500, "ffmpeg error");
    std::string t = req.query("t");
    if (t.empty()) t = "1";

    const auto picture =
        mediatool::PictureSource::Prepare(mediatool::MediaInput::Held(*file), mediatool::SourceKind::Video, "");
    if (!picture) return w.error(500, "ffmpeg error");
    // The position follows the input: ffmpeg decodes up to it, so the frame is exact.
    auto run =
        mediatool::RunFFmpeg({"-i", picture->input(), "-ss", t, "-vframes", "1", "-vf", picture->filter("scale=640:-2"),
                              "-f", "image2", "-c:v", "mjpeg", "-q:v", "3", "pipe:1"},
                             {.timeout = kFrameDeadline, .files = {file->fd()}});
    if (!run || !run->success() || run->out.empty()) return w.error(500, "ffmpeg error");
    w.headers().set("Content-Type", "image/jpeg");
    w.headers().set("Cache-Control", "no-cache");
    w.write(200, run->out);
}

void SetSnapshot(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    double timestamp = 0;
    json crop;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("timestamp", timestamp).raw("crop", crop); })) return;
    int64_t cw = 0, ch = 0, cx = 0, cy = 0;
    if (!crop.is_null()) {
        if (!crop.is_object() || !JSONFields(crop).get("w", cw).get("h", ch).get("x", cx).get("y", cy).ok()) {
            return w.error(400, "invalid json");
        }
    }
    const auto file = mediaFileOf(h, *id);
    if (!file) return w.error(404, "not found");

    std::string filter = "scale=480:-2";
    if (cw > 0 && ch > 0) {
        filter = strprintf("crop=%lld:%lld:%lld:%lld,scale=480:-2", static_cast<long long>(cw),
                           static_cast<long long>(ch), static_cast<long long>(cx), static_cast<long long>(cy));
    }
    const std::string position = strprintf("%.3f", std::max(timestamp, 0.5));
    if (!writeCoverFrame(h, w, *id, *file, {{"-ss", position}, mediatool::SourceKind::Either, filter, "2"},
                         "SetSnapshot/record")) {
        return;
    }
    replyCover(w, "snapshot_set", coverName(*id));
}

void UploadSnapshot(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Room for the form's own parts beside the picture.
    constexpr std::size_t kFormOverhead = 64u << 10;
    if (req.body().size() > kMaxCoverUploadBytes + kFormOverhead) return w.error(413, "image too large");
    auto form = http::parseMultipartForm(req, kMaxCoverUploadBytes + kFormOverhead);
    const http::FormFile* image = form ? form->file("image") : nullptr;
    if (!image) return w.error(400, "image required");
    if (image->data.size() > kMaxCoverUploadBytes) return w.error(413, "image too large");
    if (!looksLikeJPEGOrPNG(image->data)) return w.error(415, "image must be JPEG or PNG");

    auto exists = library::ItemExists(*h.db, *id);
    if (!exists) return internalError(w, "UploadSnapshot/query", exists.error());
    if (!*exists) return w.error(404, "not found");

    const std::string dir = h.cfg->ThumbDir();
    const std::string tmp = tempCoverPath(dir, *id);
    Status written = platform::MakeDirs(dir, 0755);
    if (written) written = platform::WriteFileAtomic(tmp, image->data, 0644);
    if (!written) {
        (void)platform::RemoveFile(tmp);  // clean-up; the failure is answered
        return internalError(w, "UploadSnapshot", written.error());
    }
    if (!storeCover(h, w, *id, tmp, "UploadSnapshot/record")) return;
    replyCover(w, "snapshot_set", coverName(*id));
}

void ResetSnapshot(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto source = library::GetFrameSource(*h.db, *id);
    if (!source) return internalError(w, "ResetSnapshot/query", source.error());
    const auto& [stored, mediaType, duration] = *source;
    // A still picture has no later frame to seek to (its duration is 0 or
    // none): its cover is its first frame.
    const bool photo = mediaType == "photo";
    if (!stored || stored->empty() || (!duration && !photo)) return w.error(404, "not found");
    const auto file = h.openMediaFile(*stored, pathutil::Missing::Allow);
    if (!file) return w.error(404, "not found");

    CoverFrame frame{{}, mediatool::SourceKind::Photo, "scale=480:-2", "3"};
    if (!photo) {
        frame.seek = {"-ss", strprintf("%.2f", std::max(*duration * 0.1, 1.0))};
        frame.kind = mediatool::SourceKind::Video;
    }
    if (!writeCoverFrame(h, w, *id, *file, frame, "ResetSnapshot/record")) return;
    replyCover(w, "reset", coverName(*id));
}

}  // namespace mavlet::api
