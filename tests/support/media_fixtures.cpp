#include "support/media_fixtures.h"

#include <filesystem>
#include <stdexcept>

#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::test {
namespace {

void ffmpeg(std::vector<std::string> args, const std::string& out) {
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    args.push_back(out);
    auto run = platform::RunProcess({.argv = args, .timeout = std::chrono::seconds(60)});
    if (!run || !run->success()) {
        throw std::runtime_error("ffmpeg fixture failed: " + (run ? run->describe() : run.error().message));
    }
}

}  // namespace

void makeClip(const std::string& path, double seconds) {
    const std::string d = strprintf("%.2f", seconds);
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + d, "-f", "lavfi", "-i",
            "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
           path);
}

void makeImage(const std::string& path) { ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"}, path); }

}  // namespace mavlet::test
