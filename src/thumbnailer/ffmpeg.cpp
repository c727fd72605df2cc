#include "thumbnailer/ffmpeg.h"

#include "mediatool/ffmpeg_run.h"
#include "mediatool/mediatool.h"
#include "platform/text.h"

namespace mavlet::thumbnailer {

namespace {

std::string seconds2(double v) { return strprintf("%.2f", v); }

}  // namespace

std::vector<std::string> extractFrameArgs(const std::string& videoPath, const std::string& outPath, double seekTo,
                                          const std::string& scale) {
    return {"-ss",      seconds2(seekTo),
            "-i",       mediatool::FileArgument(videoPath),
            "-vframes", "1",
            "-vf",      "scale=" + scale,
            "-q:v",     "3",
            "-y",       mediatool::FileArgument(outPath)};
}

std::vector<std::string> extractFramesArgs(const std::string& videoPath, const std::string& outPattern,
                                           const std::string& filter) {
    return {"-i", mediatool::FileArgument(videoPath), "-vf", filter, "-q:v", "5", mediatool::FileArgument(outPattern)};
}

std::vector<std::string> generateClipArgs(const std::string& videoPath, const std::string& outPath, double start,
                                          double duration, int64_t crf, const std::string& preset) {
    return {"-ss",     seconds2(start),
            "-i",      mediatool::FileArgument(videoPath),
            "-t",      seconds2(duration),
            "-c:v",    "libx264",
            "-crf",    strprintf("%lld", static_cast<long long>(crf)),
            "-preset", preset,
            "-c:a",    "aac",
            "-y",      mediatool::FileArgument(outPath)};
}

std::vector<std::string> generatePhotoArgs(const std::string& photoPath, const std::string& outPath,
                                           const std::string& scale) {
    // One frame: an animated picture (GIF, WebP) has many, and the JPEG
    // writer refuses to put several into one file.
    return {"-i", mediatool::FileArgument(photoPath), "-frames:v", "1", "-vf", "scale=" + scale, "-q:v", "3",
            "-y", mediatool::FileArgument(outPath)};
}

Status RealFFmpeg::ExtractFrame(const std::string& videoPath, const std::string& outPath, double seekTo,
                                const std::string& scale) {
    if (Status st =
            mediatool::RunFFmpegChecked(program, extractFrameArgs(videoPath, outPath, seekTo, scale), frameDeadline);
        !st)
        return st;
    return mediatool::RequireOutput(outPath);
}

Status RealFFmpeg::ExtractFrames(const std::string& videoPath, const std::string& outPattern,
                                 const std::string& filter) {
    return mediatool::RunFFmpegChecked(program, extractFramesArgs(videoPath, outPattern, filter), framesDeadline);
}

Status RealFFmpeg::GenerateClip(const std::string& videoPath, const std::string& outPath, double start, double duration,
                                int64_t crf, const std::string& preset) {
    if (Status st = mediatool::RunFFmpegChecked(
            program, generateClipArgs(videoPath, outPath, start, duration, crf, preset), clipDeadline);
        !st) {
        return st;
    }
    return mediatool::RequireOutput(outPath);
}

Status RealFFmpeg::GeneratePhoto(const std::string& photoPath, const std::string& outPath, const std::string& scale) {
    if (Status st = mediatool::RunFFmpegChecked(program, generatePhotoArgs(photoPath, outPath, scale), frameDeadline);
        !st)
        return st;
    return mediatool::RequireOutput(outPath);
}

}  // namespace mavlet::thumbnailer
