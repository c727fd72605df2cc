/*
 * Classifies a video by a few still frames. ClassifyVideo asks ffprobe for the length, lets ffmpeg
 * write frames at the times from FrameTimes into a temporary folder, sends each picture to the
 * client and keeps the highest value of each score. Single failures are tolerated: an unreadable
 * length becomes a default, and frames that cannot be extracted or classified are skipped. The
 * call fails when the folder cannot be made or no frame gets through.
 */
#include "nsfw/nsfw.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "mediatool/mediatool.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::nsfw {

namespace {

// Used when ffprobe gives no usable length. In a clip that really lasts 10 seconds, the first
// frame time, 3 seconds, still falls inside it.
constexpr double kUnknownDuration = 60;
constexpr int kFrames = 6;

// A folder of our own, removed with its content on every way out.
class FrameFolder {
public:
    static Result<FrameFolder> Make(const std::string& parent) {
        std::string pattern = parent + "/mavlet-nsfw-frames-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern then holds the real
        // path.
        if (!::mkdtemp(pattern.data())) {
            return Error("create frame folder: " + errnoText(errno), errno);
        }
        return FrameFolder(pattern);
    }
    // The source must end up empty, or its destructor would delete the folder the new object now
    // owns.
    FrameFolder(FrameFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    FrameFolder& operator=(FrameFolder&&) = delete;
    ~FrameFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    explicit FrameFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

std::string tempParent(const VideoOptions& opts) {
    if (!opts.tempParent.empty()) return opts.tempParent;
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

// The frame at `seconds`, or nothing when ffmpeg failed or wrote no picture.
std::optional<std::string> extractFrame(const std::string& video, double seconds, const std::string& out,
                                        std::chrono::milliseconds deadline) {
    auto run =
        mediatool::RunFFmpeg({"-y", "-ss", strprintf("%.2f", seconds), "-i", video, "-frames:v", "1", "-q:v", "3", out},
                             {.timeout = deadline, .stdoutMode = platform::Output::Discard, .maxCapture = 64u << 10});
    if (!run || !run->success()) return std::nullopt;
    std::error_code ec;
    // ffmpeg can exit with success and still write no picture, for example when the time lies past
    // the end.
    auto size = std::filesystem::file_size(out, ec);
    if (ec || size == 0) return std::nullopt;
    return out;
}

void takeMax(Scores& into, const Scores& frame) {
    into.neutral = std::max(into.neutral, frame.neutral);
    into.drawing = std::max(into.drawing, frame.drawing);
    into.suggestive = std::max(into.suggestive, frame.suggestive);
    into.explicit_ = std::max(into.explicit_, frame.explicit_);
    into.hentai = std::max(into.hentai, frame.hentai);
}

}  // namespace

// Spreads the frames from 5 % to 95 % of the length, away from both ends: 60 seconds gives 3,
// 13.8, 24.6, 35.4, 46.2 and 57. The 5 is kFrames - 1 and has to follow it.
std::vector<double> FrameTimes(double duration) {
    std::vector<double> out;
    for (int i = 0; i < kFrames; ++i) out.push_back((i * 0.9 / 5 + 0.05) * duration);
    return out;
}

double ProbeDuration(const std::string& path, std::chrono::milliseconds deadline) {
    auto out = mediatool::RunFFprobe(
        {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", path},
        deadline);
    if (!out) return kUnknownDuration;
    std::string text = *out;
    const auto first = text.find_first_not_of(" \t\r\n");
    text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (text.empty()) return kUnknownDuration;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text must be one positive, finite number: "N/A", "12abc", "inf" and "0" all give
    // the default.
    if (end != text.c_str() + text.size() || !std::isfinite(d) || d <= 0) return kUnknownDuration;
    return d;
}

Result<Scores> ClassifyVideo(const Client& client, const std::string& videoPath, const VideoOptions& opts) {
    const double duration = ProbeDuration(videoPath, opts.probeDeadline);
    // Must live until the last frame is classified, as the paths in frames point into it.
    auto folder = FrameFolder::Make(tempParent(opts));
    if (!folder) return folder.error();

    std::vector<std::string> frames;
    const auto times = FrameTimes(duration);
    for (int i = 0; i < kFrames; ++i) {
        const std::string out = strprintf("%s/frame_%02d.jpg", folder->path().c_str(), i);
        if (auto frame = extractFrame(videoPath, times[i], out, opts.frameDeadline)) frames.push_back(*frame);
    }
    if (frames.empty()) return Error("could not extract any frames from video");

    Scores result;
    std::string firstModel, firstFamily;
    int classified = 0;
    bool notAvailable = false;
    for (const auto& frame : frames) {
        auto scores = client.ClassifyImage(frame);
        if (!scores) {
            notAvailable = notAvailable || IsNotAvailable(scores.error());
            continue;
        }
        if (classified++ == 0) {
            firstModel = scores->model_name;
            firstFamily = scores->model_family;
        }
        takeMax(result, *scores);
    }
    // A single not-available error among the frames is enough to choose that message over the
    // general one.
    if (classified == 0) return Error(notAvailable ? kNotAvailableText : "no frames could be classified");
    // The number is of classified frames, not extracted ones: 6 extracted and 4 classified gives
    // "[4 frames]".
    result.model_name = strprintf("%s [%d frames]", firstModel.c_str(), classified);
    result.model_family = firstFamily + " (video-frame-max)";
    return result;
}

}  // namespace mavlet::nsfw
