#include "mediatool/mediatool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "mediatool/convert.h"
#include "support/testsupport.h"
#include "support/wait.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

TEST(FileArgument, ARelativePathNeverReadsAsAnOptionOrAProtocol) {
    const std::pair<const char*, const char*> cases[] = {
        {"/abs/clip.mp4", "/abs/clip.mp4"}, {"-i.mp4", "./-i.mp4"}, {"http:clip.mp4", "./http:clip.mp4"},
        {"clip.mp4", "./clip.mp4"},         {"", ""},
    };
    for (const auto& [path, arg] : cases) EXPECT_EQ(mediatool::FileArgument(path), arg) << path;
}

TEST(MediaTool, FFprobeReadsAGeneratedClipAndReportsAFailure) {
    test::TempDir dir;
    const std::string clip = dir.file("clip.mp4");
    auto made = mediatool::RunFFmpeg({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1",
                                      "-pix_fmt", "yuv420p", "-y", clip},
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
