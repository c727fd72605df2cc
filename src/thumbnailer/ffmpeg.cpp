/*
 * Builds ffmpeg argument lists and runs them to produce frames, clips and photo thumbnails. Each
 * RealFFmpeg method prepares a PictureSource, takes the input and filter from it rather than using
 * the raw path, and runs ffmpeg under a deadline; the methods with one output file then require
 * that file. The free functions only assemble arguments and start nothing. The first failure is
 * returned and skips the later steps.
 */
#include "thumbnailer/ffmpeg.h"

#include "mediatool/ffmpeg_run.h"
#include "mediatool/mediatool.h"
#include "mediatool/picture.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::thumbnailer {

namespace {

// Rounds to two decimals: 12.346 becomes "12.35".
std::string seconds2(double v) { return strprintf("%.2f", v); }

// Appends at the end, so args must already hold the input: ffmpeg applies options after -i to the
// output. An empty filter adds no -vf at all.
std::vector<std::string> withFilter(std::vector<std::string> args, const std::string& filter) {
    if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
    return args;
}

Result<mediatool::PictureSource> videoSource(const std::string& videoPath) {
    return mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(videoPath), mediatool::SourceKind::Video, "");
}

}  // namespace

std::vector<std::string> extractFrameArgs(const std::string& videoPath, const std::string& outPath, double seekTo,
                                          const std::string& filter) {
    // -ss stands before -i, so ffmpeg seeks in the input instead of decoding and discarding
    // everything up to the position.
    auto args =
        withFilter({"-ss", seconds2(seekTo), "-i", mediatool::FileArgument(videoPath), "-vframes", "1"}, filter);
    args.insert(args.end(), {"-q:v", "3", "-y", mediatool::FileArgument(outPath)});
    return args;
}

std::vector<std::string> extractFramesArgs(const std::string& videoPath, const std::string& outPattern,
                                           const std::string& filter) {
    auto args = withFilter({"-i", mediatool::FileArgument(videoPath)}, filter);
    // A lower -q:v means better quality, so these frames are compressed harder than the single
    // frame with its 3.
    args.insert(args.end(), {"-q:v", "5", mediatool::FileArgument(outPattern)});
    return args;
}

std::vector<std::string> generateClipArgs(const std::string& videoPath, const std::string& outPath, double start,
                                          double duration, int64_t crf, const std::string& preset,
                                          const std::string& filter) {
    // -t counts from the seek position: start 30 and duration 5 cover seconds 30 to 35.
    auto args = withFilter({"-ss", seconds2(start), "-i", mediatool::FileArgument(videoPath), "-t", seconds2(duration)},
                           filter);
    args.insert(args.end(), {"-c:v", "libx264", "-crf", strprintf("%lld", static_cast<long long>(crf)), "-preset",
                             preset, "-c:a", "aac", "-y", mediatool::FileArgument(outPath)});
    return args;
}

std::vector<std::string> generatePhotoArgs(const std::string& photoPath, const std::string& outPath,
                                           const std::string& filter) {
    // One frame: an animated picture (GIF, WebP) has many, and the JPEG
    // writer refuses to put several into one file.
    auto args = withFilter({"-i", mediatool::FileArgument(photoPath), "-frames:v", "1"}, filter);
    args.insert(args.end(), {"-q:v", "3", "-y", mediatool::FileArgument(outPath)});
    return args;
}

Status RealFFmpeg::ExtractFrame(const std::string& videoPath, const std::string& outPath, double seekTo,
                                const std::string& scale) {
    auto source = videoSource(videoPath);
    if (!source) return source.error();
    const auto args = extractFrameArgs(source->input(), outPath, seekTo, source->filter("scale=" + scale));
    if (Status st = mediatool::RunFFmpegChecked(program, args, frameDeadline); !st) return st;
    // A run without error does not prove that a picture was written: a seek past the end of the
    // video yields no frame.
    return mediatool::RequireOutput(outPath);
}

Status RealFFmpeg::ExtractFrames(const std::string& videoPath, const std::string& outPattern,
                                 const std::string& filter) {
    auto source = videoSource(videoPath);
    if (!source) return source.error();
    // outPattern can stand for many files, so no single output is required here. The caller's
    // filter is a complete expression, whereas ExtractFrame and GeneratePhoto put "scale=" before
    // theirs.
    return mediatool::RunFFmpegChecked(program, extractFramesArgs(source->input(), outPattern, source->filter(filter)),
                                       framesDeadline);
}

Status RealFFmpeg::GenerateClip(const std::string& videoPath, const std::string& outPath, double start, double duration,
                                int64_t crf, const std::string& preset) {
    auto source = videoSource(videoPath);
    if (!source) return source.error();
    // No scaling is requested; if source->filter returns an empty string, the clip is encoded
    // without -vf.
    const auto args = generateClipArgs(source->input(), outPath, start, duration, crf, preset, source->filter(""));
    if (Status st = mediatool::RunFFmpegChecked(program, args, clipDeadline); !st) return st;
    return mediatool::RequireOutput(outPath);
}

Status RealFFmpeg::GeneratePhoto(const std::string& photoPath, const std::string& outPath, const std::string& scale) {
    // Photos give Prepare a temporary .ppm name derived from outPath, where videoSource passes an
    // empty one. source stays in scope until ffmpeg has finished.
    auto source =
        mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(photoPath), mediatool::SourceKind::Photo,
                                          platform::TempNameBeside(outPath, ".ppm"));
    if (!source) return source.error();
    const auto args = generatePhotoArgs(source->input(), outPath, source->filter("scale=" + scale));
    if (Status st = mediatool::RunFFmpegChecked(program, args, frameDeadline); !st) return st;
    return mediatool::RequireOutput(outPath);
}

}  // namespace mavlet::thumbnailer
