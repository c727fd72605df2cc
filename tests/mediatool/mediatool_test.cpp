#include "mediatool/mediatool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "mediatool/convert.h"
#include "mediatool/ffmpeg_run.h"
#include "support/testsupport.h"
#include "support/wait.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

TEST(FileArgument, ARelativePathNeverReadsAsAnOptionOrAProtocol) {
    const std::pair<const char*, const char*> cases[] = {
        {"/abs/clip.mp4", "/abs/clip.mp4"},
        {"-i.mp4", "./-i.mp4"},
        {"http:clip.mp4", "./http:clip.mp4"},
        {"clip.mp4", "./clip.mp4"},
        {"", ""},
    };
    for (const auto& [path, arg] : cases) EXPECT_EQ(mediatool::FileArgument(path), arg) << path;
}

TEST(MediaTool, FFprobeReadsAGeneratedClipAndReportsAFailure) {
    test::TempDir dir;
    const std::string clip = dir.file("clip.mp4");
    auto made = mediatool::RunFFmpeg(
        {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1", "-pix_fmt", "yuv420p", "-y", clip},
        {.timeout = 60s});
    ASSERT_TRUE(made && made->success()) << (made ? made->describe() : made.error().message);

    const auto streams = mediatool::ProbeStreams(clip, 60s);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].type, "video");
    EXPECT_FALSE(streams[0].codec.empty());

    auto missing = mediatool::RunFFprobe({"-v", "quiet", "-show_format", dir.file("none.mp4")}, 60s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("ffprobe: ", 0), 0u) << missing.error().message;
}

TEST(MediaTool, ACancelledRunIsKilled) {
    std::atomic<bool> cancel{false};
    // The cancel comes while ffmpeg runs.
    std::thread raise([&] {
        EXPECT_TRUE(test::waitUntil([] { return test::childRuns("testsrc"); })) << "ffmpeg never started";
        cancel = true;
    });
    // An endless source: only the cancel ends it.
    auto run = mediatool::RunFFmpeg({"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc", "-f", "null", "-"},
                                    {.timeout = 120s, .cancel = &cancel});
    raise.join();
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->cancelled);
    EXPECT_FALSE(run->success());
}

TEST(MediaTool, APipedRunHandsOverItsOutputAsItComes) {
    // Raw frames of a known size: 10 frames of 8x8 gray, 64 bytes each.
    auto child = mediatool::StartFFmpegPiped({"-v", "error", "-f", "lavfi", "-i", "color=size=8x8:rate=10:duration=1",
                                              "-pix_fmt", "gray", "-f", "rawvideo", "pipe:1"},
                                             {.timeout = 60s, .stderrMode = platform::Output::Discard});
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_GE((*child)->stdoutFd(), 0);
    size_t total = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read((*child)->stdoutFd(), buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    const platform::ProcessResult run = (*child)->Wait();
    EXPECT_TRUE(run.success()) << run.describe();
    EXPECT_EQ(total, 10u * 64u);
}

TEST(MediaTool, VersionAnswersForTheMediaToolsAndFailsForAMissingOne) {
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        auto text = mediatool::Version(tool, 60s);
        ASSERT_TRUE(text) << tool << ": " << text.error().message;
        EXPECT_EQ(text->rfind(std::string(tool) + " version ", 0), 0u) << *text;
    }
    EXPECT_FALSE(mediatool::Version("/nonexistent/ffmpeg", 60s));
}

TEST(RunFFmpegChecked, FailuresCarryTheRunErrorAndTheOutput) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string program;
        std::string wantPrefix;
        std::string wantPart;
    };
    const std::vector<Case> cases = {
        {"non-zero exit", test::writeScript(dir, "fail", "echo to-stdout; echo 'Invalid data found' >&2; exit 1"),
         "ffmpeg: exit status 1 — ", "to-stdout\nInvalid data found"},
        {"killed", test::writeScript(dir, "killed", "kill -9 $$"), "ffmpeg: signal: Killed — ", ""},
        {"cannot start", dir.file("no-such-program"), "ffmpeg: ", ""},
        {"nothing encoded", test::writeScript(dir, "empty", "echo 'Output file is empty, nothing was encoded' >&2"),
         "ffmpeg: nothing was encoded — ", "Output file is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = mediatool::RunFFmpegChecked(c.program, {"-i", "x"}, std::chrono::seconds(30));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message.rfind(c.wantPrefix, 0), 0u) << st.error().message;
        EXPECT_NE(st.error().message.find(c.wantPart), std::string::npos) << st.error().message;
    }
    const std::string empty = test::writeScript(dir, "empty2", "echo 'Output file is empty, nothing was encoded' >&2");
    EXPECT_EQ(mediatool::RunFFmpegChecked(empty, {}, std::chrono::seconds(30)).error().code, mediatool::kNoOutput);
    const std::string fine = test::writeScript(dir, "fine", "echo fine");
    EXPECT_TRUE(mediatool::RunFFmpegChecked(fine, {}, std::chrono::seconds(30)).ok());
}

TEST(RunFFmpegChecked, TheOneLineReasonLeavesTheCapturedOutputOut) {
    test::TempDir dir;
    const std::string failing =
        test::writeScript(dir, "fail", "echo 'ffmpeg version 5.1'; echo 'Invalid data found' >&2; exit 1");
    const Status run = mediatool::RunFFmpegChecked(failing, {"-i", "x"}, std::chrono::seconds(30));
    ASSERT_FALSE(run.ok());
    const std::pair<Error, std::string> cases[] = {
        {run.error(), "ffmpeg: exit status 1"},
        {run.error().wrap("trickplay frame extraction failed"),
         "trickplay frame extraction failed: ffmpeg: exit status 1"},
        {Error("ffmpeg: nothing was encoded — frame=    0"), "ffmpeg: nothing was encoded"},
        {Error("media 3 has no duration"), "media 3 has no duration"},
        {Error("first line\nsecond line"), "first line"},
        {Error(""), ""},
    };
    for (const auto& [error, reason] : cases) EXPECT_EQ(mediatool::OneLineReason(error), reason) << error.message;
}

TEST(RequireOutput, MissingOrEmptyIsNoOutput) {
    test::TempDir dir;
    test::writeFile(dir.file("empty"), "");
    test::writeFile(dir.file("full"), "x");
    EXPECT_EQ(mediatool::RequireOutput(dir.file("none")).error().code, mediatool::kNoOutput);
    EXPECT_EQ(mediatool::RequireOutput(dir.file("empty")).error().code, mediatool::kNoOutput);
    EXPECT_EQ(mediatool::RequireOutput(dir.path()).error().code, mediatool::kNoOutput);
    EXPECT_TRUE(mediatool::RequireOutput(dir.file("full")).ok());
}

TEST(RunFFmpegCapture, ReturnsItsOutputAndFailure) {
    test::TempDir dir;
    const std::string out = dir.file("tone.wav");
    mediatool::CommandOutput ok = mediatool::RunFFmpegCapture(
        {"-hide_banner", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-y", out});
    EXPECT_TRUE(ok.status.ok()) << ok.output;
    EXPECT_TRUE(test::exists(out));
    EXPECT_NE(ok.output.find("Output #0"), std::string::npos) << ok.output;

    mediatool::CommandOutput bad =
        mediatool::RunFFmpegCapture({"-hide_banner", "-i", dir.file("missing.mp4"), "-y", dir.file("o.wav")});
    EXPECT_FALSE(bad.status.ok());
    EXPECT_NE(bad.output.find("missing.mp4"), std::string::npos) << bad.output;
}
