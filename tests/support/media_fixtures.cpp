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
    auto run = platform::RunProcess({.argv = args, .timeout = std::chrono::minutes(2)});
    if (!run || !run->success()) {
        throw std::runtime_error("ffmpeg fixture failed: " + (run ? run->describe() : run.error().message));
    }
}

}  // namespace

void makeClip(const std::string& path, const ClipSpec& spec) {
    const std::string d = strprintf("%g", spec.seconds);
    std::vector<std::string> inputs = {
        strprintf("testsrc=size=%s:rate=%d:duration=%s", spec.size.c_str(), spec.rate, d.c_str())};
    if (spec.tone) inputs.push_back("sine=frequency=440:duration=" + d);
    std::vector<std::string> args;
    for (const std::string& input : inputs) args.insert(args.end(), {"-f", "lavfi", "-i", input});
    if (!spec.subtitles.empty()) {
        // Every stream of every input, the subtitles included.
        args.insert(args.end(), {"-i", spec.subtitles});
        for (size_t i = 0; i <= inputs.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i)});
        args.insert(args.end(), {"-c:s", "mov_text"});
    }
    args.insert(args.end(), spec.codecs.begin(), spec.codecs.end());
    args.insert(args.end(), spec.extra.begin(), spec.extra.end());
    args.push_back("-shortest");
    ffmpeg(std::move(args), path);
}

void makeClip(const std::string& path, double seconds) { makeClip(path, ClipSpec{.seconds = seconds}); }

void makeImage(const std::string& path, int width, int height) {
    ffmpeg({"-f", "lavfi", "-i", strprintf("testsrc=size=%dx%d", width, height), "-frames:v", "1"}, path);
}

}  // namespace mavlet::test
