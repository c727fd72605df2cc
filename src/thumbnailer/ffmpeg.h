// The ffmpeg command lines behind thumbnails, preview clips and trickplay
// frames. A substitute runner can stand in for the real one (tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mavlet::thumbnailer {

class FFmpegRunner {
public:
    virtual ~FFmpegRunner() = default;
    // One frame at seekTo seconds, scaled with the ffmpeg scale expression.
    virtual Status ExtractFrame(const std::string& videoPath, const std::string& outPath, double seekTo,
                                const std::string& scale) = 0;
    // Every frame the video filter lets through, numbered by outPattern.
    virtual Status ExtractFrames(const std::string& videoPath, const std::string& outPattern,
                                 const std::string& filter) = 0;
    // An H.264/AAC cut of duration seconds from start.
    virtual Status GenerateClip(const std::string& videoPath, const std::string& outPath, double start, double duration,
                                int64_t crf, const std::string& preset) = 0;
    // A scaled copy of a photo.
    virtual Status GeneratePhoto(const std::string& photoPath, const std::string& outPath,
                                 const std::string& scale) = 0;
};

// Argument lists of the four operations (without the program name), each with
// its whole video filter ("" for none).
std::vector<std::string> extractFrameArgs(const std::string& videoPath, const std::string& outPath, double seekTo,
                                          const std::string& filter);
std::vector<std::string> extractFramesArgs(const std::string& videoPath, const std::string& outPattern,
                                           const std::string& filter);
std::vector<std::string> generateClipArgs(const std::string& videoPath, const std::string& outPath, double start,
                                          double duration, int64_t crf, const std::string& preset,
                                          const std::string& filter);
std::vector<std::string> generatePhotoArgs(const std::string& photoPath, const std::string& outPath,
                                           const std::string& filter);

// The real runner makes its pictures look as the user sees the source: an
// HDR video is tone-mapped, a HEIF photo decoded first, a TIFF turned upright.
class RealFFmpeg : public FFmpegRunner {
public:
    // Looked up on the search path.
    std::string program = "ffmpeg";
    // Generous limits: a hung run must not stall a whole batch, a slow one on
    // a big file must still finish.
    std::chrono::milliseconds frameDeadline = std::chrono::minutes(5);
    std::chrono::milliseconds framesDeadline = std::chrono::hours(3);
    std::chrono::milliseconds clipDeadline = std::chrono::minutes(20);

    Status ExtractFrame(const std::string& videoPath, const std::string& outPath, double seekTo,
                        const std::string& scale) override;
    Status ExtractFrames(const std::string& videoPath, const std::string& outPattern,
                         const std::string& filter) override;
    Status GenerateClip(const std::string& videoPath, const std::string& outPath, double start, double duration,
                        int64_t crf, const std::string& preset) override;
    Status GeneratePhoto(const std::string& photoPath, const std::string& outPath, const std::string& scale) override;
};

}  // namespace mavlet::thumbnailer
