/*
 * Gives a person a portrait, either cut by ffmpeg from a media item or taken from an uploaded
 * picture, and takes it away again. The handlers first check the request, the person and the media
 * item, then make the picture under a temporary name, and only publishPortrait moves it into the
 * thumbnail folder together with the change to the person's row. An unzoomed portrait of an item
 * that has a thumbnail skips all that and simply points the person at the existing file. The
 * filter builders turn a clamped crop into ffmpeg text, and RenderPortrait runs ffmpeg and reports
 * a failure as a value, leaving the reply to its caller.
 */
#include "api/library/person_images.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "api/core/reply.h"
#include "api/core/write_or_404.h"
#include "applog/applog.h"
#include "http/multipart.h"
#include "library/person_portraits.h"
#include "mediatool/mediatool.h"
#include "mediatool/picture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

// Room for the multipart framing around the uploaded file.
constexpr std::size_t kFormOverheadBytes = 64u << 10;

// How a failed ffmpeg run ended, without its output.
std::string runOutcome(const platform::ProcessResult& run) {
    // The order matters: a run stopped by its deadline or by a cancel is reported as that, even if
    // the process also ended by a signal. The exit status is the last resort.
    if (run.timedOut) return "deadline exceeded";
    if (run.cancelled) return "cancelled";
    if (run.termSignal != 0) return strprintf("signal %d", run.termSignal);
    return strprintf("exit status %d", run.exitCode);
}

// An ffmpeg run must end within the reply's own time limit.
PortraitLimits replyLimits(const config::Config& cfg) {
    // Five seconds of the write timeout are kept back for the rest of the request, and ffmpeg gets
    // at least five: a timeout of 60 gives 55, one of 7 gives 5 and not 2.
    return {.timeout = std::chrono::seconds(std::max<int64_t>(5, cfg.Timeout.Write() - 5))};
}

void replyFFmpegError(http::ResponseWriter& w, const PortraitFailure& f) {
    w.error(500, "ffmpeg error: " + f.cause + " \u2014 " + f.output);
}

constexpr const char* kPersonMissing = "person not found";

// Answers 404 when there is no such person, before any picture is made.
bool personExists(Handler& h, http::ResponseWriter& w, int64_t personID, std::string_view tag) {
    // This check only saves the work of making a picture. The person can still be deleted
    // meanwhile, which is why SetPersonPortrait takes a refusal text inside the transaction.
    auto found = library::PersonExists(*h.db, personID);
    if (!found) {
        internalError(w, tag, found.error());
        return false;
    }
    if (!*found) {
        w.error(404, kPersonMissing);
        return false;
    }
    return true;
}

// A new portrait file goes up under a temporary name and takes its place in
// the transaction that points the person at it.
bool publishPortrait(Handler& h, http::ResponseWriter& w, std::string_view tag, int64_t personID,
                     const std::string& tmp, const std::string& name) {
    // The row stores the bare file name, while the file goes to that name under ThumbDir. Both
    // must come from the same `name`, or the person would point at a file that is not there.
    return publishOr404(h, w, tag, tmp, h.cfg->ThumbDir() + "/" + name,
                        [&](db::Connection& conn, std::string& refusal) {
                            return library::SetPersonPortrait(conn, personID, name, refusal);
                        });
}

// Where a portrait is made before publishPortrait moves it into place.
std::string portraitTemp(const Handler& h, const std::string& name) {
    // The temporary file lies in the folder of the final one, so moving it into place is a rename
    // within one file system and not a copy.
    return platform::TempNameBeside(h.cfg->ThumbDir() + "/" + name, ".jpg");
}

// Reads {media_id, crop_x, crop_y, crop_zoom[, timestamp]}; answers 400
// "media_id required" for a body that does not decode or a media_id of 0.
struct PortraitRequest {
    int64_t mediaID = 0;
    // Used by the frame route only; the other route decodes it and leaves it alone.
    double timestamp = 0;
    PortraitCrop crop;
};

std::optional<PortraitRequest> decodePortraitRequest(const http::Request& req, http::ResponseWriter& w) {
    constexpr std::string_view kRequired = "media_id required";
    PortraitRequest out;
    // Crop members missing from the body stay 0, and ClampPortraitCrop turns a zoom of 0 into 1,
    // so a body with just a media_id asks for no zoom.
    double x = 0, y = 0, zoom = 0;
    if (!decodeJSON(
            req, w,
            [&](JSONFields& f) {
                f.get("media_id", out.mediaID).get("timestamp", out.timestamp);
                f.get("crop_x", x).get("crop_y", y).get("crop_zoom", zoom);
            },
            kRequired))
        return std::nullopt;
    if (out.mediaID == 0) {
        w.error(400, kRequired);
        return std::nullopt;
    }
    out.crop = ClampPortraitCrop(x, y, zoom);
    return out;
}

// Both tests look at the leading signature bytes and not at a file name or declared type. Neither
// signature contains a zero byte, so a plain literal compares in full.
bool isJPEG(std::string_view data) { return data.size() >= 3 && data.substr(0, 3) == "\xFF\xD8\xFF"; }
bool isPNG(std::string_view data) { return data.size() >= 8 && data.substr(0, 8) == "\x89PNG\r\n\x1A\n"; }

// The real path of the media file under the media roots; "" (no file, so
// the thumbnail stands in) when it lies outside them.
std::string readableMediaFile(const Handler& h, const std::string& stored) {
    auto file = h.mediaFile(stored, pathutil::Missing::Allow);
    return file ? *file : std::string();
}

// What ffmpeg reads for a portrait of the file at `input` (a photo, a video
// or a thumbnail) made into `target`.
Result<mediatool::PictureSource> pictureOf(const std::string& input, const std::string& target) {
    return mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(input), mediatool::SourceKind::Either,
                                             platform::TempNameBeside(target, ".ppm"));
}

}  // namespace

// The position is held between 0 and 1. A zoom below 0.1, which includes 0 and negative numbers,
// counts as not given and becomes 1, not 0.1; a zoom of 50 becomes 20. The filters divide by the
// zoom, so it must never come out as 0.
PortraitCrop ClampPortraitCrop(double x, double y, double zoom) {
    PortraitCrop c;
    c.x = std::clamp(x, 0.0, 1.0);
    c.y = std::clamp(y, 0.0, 1.0);
    c.zoom = zoom < 0.1 ? 1 : std::min(zoom, 20.0);
    return c;
}

// Writes the fewest digits that read back as the same number, always with a decimal point:
// std::to_chars ignores the locale, and a decimal comma would break the filter text. The
// scientific form is made first just to learn the exponent. So 0.25 gives "2.5e-01", exponent -1,
// and is returned as "0.25".
std::string formatShortest(double v) {
    // Negative zero compares equal to 0 and passes the clamp, so this also keeps "-0" out of the
    // filter.
    if (v == 0) return "0";
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string text(buf, sci.ptr);
    // atoi reads the signed, zero-padded exponent as it stands: "+06" gives 6 and "-05" gives -5.
    const int exponent = std::atoi(text.c_str() + text.find('e') + 1);
    if (exponent < -4 || exponent >= 6) return text;  // "1e-05", "1e+06"
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// The crop keeps the shape of the picture, and x and y are shares of the room left over, not
// pixels. For 1920x1080 with zoom 2, x 0.5 and y 0.25 it cuts 960x540 at left 480 and top 135,
// then scales to 480x270. The -2 lets ffmpeg derive the height from the aspect ratio and keep it
// even.
std::string MediaPortraitFilter(const PortraitCrop& c) {
    const std::string z = formatShortest(c.zoom), x = formatShortest(c.x), y = formatShortest(c.y);
    return "crop=iw/" + z + ":ih/" + z + ":(iw-iw/" + z + ")*" + x + ":(ih-ih/" + z + ")*" + y + ",scale=480:-2";
}

std::string FramePortraitFilter(const PortraitCrop& c) {
    // Without zoom the largest centred square is taken and x and y have no effect: 1920x1080 gives
    // 1080x1080 at left 420. The single quotes keep the commas inside min() from being read as
    // separators between filters.
    if (c.zoom <= 1) {
        return "crop='min(iw,ih)':'min(iw,ih)':'(iw-min(iw,ih))*0.5':'(ih-min(iw,ih))*0.5',scale=480:480";
    }
    const std::string z = formatShortest(c.zoom), x = formatShortest(c.x), y = formatShortest(c.y);
    // The side of the square is the shorter edge divided by the zoom. For 1920x1080 with zoom 2, x
    // 0.5 and y 0.25 that is 540 pixels at left 690 and top 135.
    return "crop='min(iw,ih)/" + z + "':'min(iw,ih)/" + z + "':'(iw-min(iw,ih)/" + z + ")*" + x + "':'(ih-min(iw,ih)/" +
           z + ")*" + y + "',scale=480:480";
}

// Returns nullopt on success. `target` is replaced only by a finished picture, so a failed run
// leaves what was there.
std::optional<PortraitFailure> RenderPortrait(std::vector<std::string> args, const std::string& target,
                                              const PortraitLimits& limits) {
    const std::string folder = std::filesystem::path(target).parent_path().string();
    if (Status dir = platform::MakeDirs(folder, 0755); !dir) return PortraitFailure{dir.error().message, ""};
    // The ".jpg" ending lets ffmpeg pick the JPEG image writer.
    const std::string temp = platform::TempNameBeside(target) + ".jpg";
    // ffmpeg expects the output after the options that apply to it, so callers must pass their
    // arguments complete and without an output path.
    args.push_back(temp);
    auto run = mediatool::RunFFmpeg(args, {.timeout = limits.timeout, .cancel = limits.cancel});
    std::optional<PortraitFailure> failure;
    if (!run) {
        failure = PortraitFailure{run.error().message, ""};
    } else if (!run->success()) {
        failure = PortraitFailure{runOutcome(*run), run->out + run->err};
    } else {
        struct stat st {};
        // A clean exit does not prove there is a picture: after a seek past the end of a video
        // ffmpeg can succeed without writing a frame. Hence the file must exist and hold
        // something.
        if (::stat(temp.c_str(), &st) != 0 || st.st_size == 0) {
            failure = PortraitFailure{"no image written", run->out + run->err};
        } else if (Status moved = platform::RenameReplace(temp, target); !moved) {
            failure = PortraitFailure{moved.error().message, run->out + run->err};
        }
    }
    if (failure) (void)platform::RemoveFile(temp);  // clean-up; the failure is what gets answered
    return failure;
}

void SetPersonProfileImage(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto request = decodePortraitRequest(req, w);
    if (!request) return;
    if (!personExists(h, w, *id, "SetPersonProfileImage")) return;
    auto source = library::ReadPortraitSource(*h.db, request->mediaID);
    if (!source) return internalError(w, "SetPersonProfileImage", source.error());
    if (!*source) return w.error(404, "media not found");
    // A reference into `source`, which therefore has to outlive each use of the name below.
    const std::string& thumbName = (*source)->ThumbName;

    // Without zoom the portrait is the media item's own thumbnail; an item
    // without one yet gets an uncropped portrait of its own instead.
    if (request->crop.zoom <= 1 && !thumbName.empty()) {
        bool done = writeOr404(h, w, "SetPersonProfileImage", [&](db::Connection& conn, std::string& refusal) {
            return library::SetPersonPortrait(conn, *id, thumbName, refusal);
        });
        if (done) writeJSON(w, {{"profile_image_path", thumbName}, {"status", "updated"}});
        return;
    }
    std::string input = readableMediaFile(h, (*source)->Path);
    // When there is no thumbnail either, the input stays as it is and the failure shows up as an
    // ffmpeg error when the source is prepared or rendered.
    if (!platform::IsRegularFile(input) && !thumbName.empty()) input = h.cfg->ThumbDir() + "/" + thumbName;
    const std::string name = library::PortraitFileName(*id);
    const std::string tmp = portraitTemp(h, name);
    auto picture = pictureOf(input, tmp);
    if (!picture) return replyFFmpegError(w, {picture.error().message, ""});
    // The target is itself a temporary file. RenderPortrait renames its own output to it, and
    // publishPortrait then moves it to the final name.
    auto failure = RenderPortrait({"-i", picture->input(), "-vframes", "1", "-vf",
                                   picture->filter(MediaPortraitFilter(request->crop)), "-q:v", "3", "-y"},
                                  tmp, replyLimits(*h.cfg));
    if (failure) return replyFFmpegError(w, *failure);
    // On false the reply has already been written, so nothing may be added.
    if (!publishPortrait(h, w, "SetPersonProfileImage", *id, tmp, name)) return;
    writeJSON(w, {{"profile_image_path", name}, {"status", "updated"}});
}

void SetPersonProfileImageFrame(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto request = decodePortraitRequest(req, w);
    if (!request) return;
    if (!personExists(h, w, *id, "SetPersonProfileImageFrame")) return;
    auto source = library::ReadPortraitSource(*h.db, request->mediaID);
    if (!source) return internalError(w, "SetPersonProfileImageFrame", source.error());
    // An item without a path is refused here as well, whereas SetPersonProfileImage can still go
    // on with the thumbnail.
    if (!*source || (*source)->Path.empty()) return w.error(404, "media not found");
    const PortraitCrop& crop = request->crop;

    // A missing media file falls back to the thumbnail, a still picture
    // that takes no seek.
    std::vector<std::string> args;
    std::string input = readableMediaFile(h, (*source)->Path);
    if (!platform::IsRegularFile(input) && !(*source)->ThumbName.empty()) {
        input = h.cfg->ThumbDir() + "/" + (*source)->ThumbName;
    } else {
        // The seek stands before "-i", so ffmpeg applies it to the input. It is never less than
        // half a second: a missing timestamp gives "0.500", 12.3456 gives "12.346".
        args = {"-ss", strprintf("%.3f", std::max(request->timestamp, 0.5))};
    }
    const std::string name = library::PortraitFileName(*id);
    const std::string tmp = portraitTemp(h, name);
    auto picture = pictureOf(input, tmp);
    if (!picture) return replyFFmpegError(w, {picture.error().message, ""});
    // Appended, not assigned, so that a seek set above stays in front of the input.
    args.insert(args.end(), {"-i", picture->input(), "-vframes", "1", "-vf", picture->filter(FramePortraitFilter(crop)),
                             "-q:v", "2", "-y"});
    LOGF("ProfileImageFrame: person=%lld media=%lld zoom=%.1f cropX=%.3f cropY=%.3f ts=%.2f",
         static_cast<long long>(*id), static_cast<long long>(request->mediaID), crop.zoom, crop.x, crop.y,
         request->timestamp);
    if (auto failure = RenderPortrait(args, tmp, replyLimits(*h.cfg))) {
        LOGF("ProfileImageFrame ffmpeg error for person=%lld media=%lld: %s", static_cast<long long>(*id),
             static_cast<long long>(request->mediaID), failure->cause.c_str());
        return replyFFmpegError(w, *failure);
    }
    if (!publishPortrait(h, w, "SetPersonProfileImageFrame", *id, tmp, name)) return;
    writeJSON(w, {{"profile_image_path", name}, {"status", "updated"}});
}

void UploadPersonProfileImage(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    constexpr std::size_t kFormLimit = kMaxPortraitUploadBytes + kFormOverheadBytes;
    if (req.body().size() > kFormLimit) return w.error(413, "image too large");
    auto form = http::parseMultipartForm(req, kFormLimit);
    // Only the size error of the parser becomes a 413. Other parse errors fall through with no
    // file and are answered as "image required".
    if (!form && form.error().code == EFBIG) return w.error(413, "image too large");
    // Points into `form`, which must stay alive until the bytes have been written.
    const http::FormFile* file = form ? form->file("image") : nullptr;
    if (!file) return w.error(400, "image required");
    // The form limit includes the room for framing, so a file slightly over its own limit can
    // still get this far and needs this exact check.
    if (file->data.size() > kMaxPortraitUploadBytes) return w.error(413, "image too large");
    if (!isJPEG(file->data) && !isPNG(file->data)) return w.error(400, "image must be JPEG or PNG");

    if (!personExists(h, w, *id, "UploadPersonProfileImage")) return;
    // Stored byte for byte, whichever of the two formats it is.
    const std::string name = library::PortraitFileName(*id);
    const std::string tmp = portraitTemp(h, name);
    Status st = platform::MakeDirs(h.cfg->ThumbDir(), 0755);
    // Runs only if the folder is there, so `st` holds the first failure of the two steps.
    if (st) st = platform::WriteFileAtomic(tmp, file->data, 0644);
    if (!st) {
        (void)platform::RemoveFile(tmp);  // clean-up; the failure is answered
        return internalError(w, "UploadPersonProfileImage", st.error());
    }
    LOGF("UploadPersonProfileImage: person=%lld size=%zu", static_cast<long long>(*id), file->data.size());
    if (!publishPortrait(h, w, "UploadPersonProfileImage", *id, tmp, name)) return;
    writeJSON(w, {{"profile_image_path", name}, {"status", "uploaded"}});
}

void ResetPersonProfileImage(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = writeOr404(h, w, "ResetPersonProfileImage", [&](db::Connection& conn, std::string& refusal) {
        // nullopt takes the portrait off the person. No person check is needed beforehand, as no
        // picture is made and the refusal text covers a missing person.
        return library::SetPersonPortrait(conn, *id, std::nullopt, refusal);
    });
    if (done) replyStatus(w, "reset");
}

}  // namespace mavlet::api
