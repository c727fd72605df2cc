/*
 * Checks the layer that runs ffmpeg and ffprobe, from building a file argument to cancelling a
 * run, reading its pipe and turning its failure into an error. Some tests run the real tools on
 * generated media; others put a small shell script in a tool's place to force a given exit, signal
 * or output. The PictureSource tests follow a file from Prepare, which probes or decodes it, to
 * the input and filter meant for ffmpeg. A decoded copy lives as long as its source, so two of
 * them depend on when the source is destroyed.
 */
#include "mediatool/mediatool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "mediatool/convert.h"
#include "mediatool/ffmpeg_run.h"
#include "image/image.h"
#include "mediatool/picture.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

TEST(FileArgument, ARelativePathNeverReadsAsAnOptionOrAProtocol) {
    // An absolute path and one that already starts with "./" pass unchanged, while the other
    // relative ones get "./" in front: -i.mp4 can then not be taken for an option, nor
    // http:clip.mp4 for a protocol.
    const std::pair<const char*, const char*> cases[] = {
        {"/abs/clip.mp4", "/abs/clip.mp4"}, {"-i.mp4", "./-i.mp4"},       {"http:clip.mp4", "./http:clip.mp4"},
        {"clip.mp4", "./clip.mp4"},         {"./clip.mp4", "./clip.mp4"}, {"", ""},
    };
    for (const auto& [path, arg] : cases) EXPECT_EQ(mediatool::FileArgument(path), arg) << path;
}

TEST(MediaTool, FFprobeReadsAGeneratedClipAndReportsAFailure) {
    test::TempDir dir;
    const std::string clip = dir.file("clip.mp4");
    // The test source delivers pictures only, which is why the probe below must find exactly one
    // stream.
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
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
    // same form is used in the tests below.
    EXPECT_EQ(missing.error().message.rfind("ffprobe: ", 0), 0u) << missing.error().message;
}

TEST(MediaTool, ACancelledRunIsKilled) {
    std::atomic<bool> cancel{false};
    // The cancel comes while ffmpeg runs.
    std::thread raise([&] {
        // EXPECT rather than ASSERT: if ffmpeg is never seen, the flag must still be raised, or
        // the endless run would last until its timeout of 120 seconds.
        EXPECT_TRUE(test::waitUntil([] { return test::childRuns("testsrc"); })) << "ffmpeg never started";
        cancel = true;
    });
    // An endless source: only the cancel ends it.
    auto run = mediatool::RunFFmpeg({"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc", "-f", "null", "-"},
                                    {.timeout = 120s, .cancel = &cancel});
    raise.join();
    // A cancelled run still gives a result, not an error; the cancelled flag is what tells it from
    // other unsuccessful runs.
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
    // Reads until the end of the pipe and adds up the pieces, since a read may return any part of
    // the frames and need not stop at a frame's edge.
    for (ssize_t n; (n = ::read((*child)->stdoutFd(), buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    // Wait comes after the pipe is drained. With more output than a pipe holds, ffmpeg would block
    // on writing while the test waited for it to exit.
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
    // wantPrefix must open the message, wantPart may stand anywhere in it.
    struct Case {
        const char* name;
        std::string program;
        std::string wantPrefix;
        std::string wantPart;
    };
    // Each script plays ffmpeg. The first shows that stdout and stderr both end up in the message,
    // in the order written; the second kills its own shell, so the run ends by a signal. The last
    // exits with 0, yet counts as a failure because its output says that nothing was encoded.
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
    // This failure has a code of its own, so a caller can tell an empty result from a broken run
    // without reading the message.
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
    // The reason ends at the dash that introduces the captured output, or at the first line break.
    // Wrapping puts its text in front of the whole message, so the cut still falls behind "exit
    // status 1" and both parts of the reason remain.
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
    // A directory exists but is no output file, so it is refused like a missing one.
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
    // ffmpeg prints this line in its own log, so the captured output is there after a success as
    // well as after a failure.
    EXPECT_NE(ok.output.find("Output #0"), std::string::npos) << ok.output;

    mediatool::CommandOutput bad =
        mediatool::RunFFmpegCapture({"-hide_banner", "-i", dir.file("missing.mp4"), "-y", dir.file("o.wav")});
    EXPECT_FALSE(bad.status.ok());
    EXPECT_NE(bad.output.find("missing.mp4"), std::string::npos) << bad.output;
}

TEST(PictureSource, HDRVideosAreToneMappedAndSDROnesLeftAlone) {
    test::TempDir dir;
    test::makeClip(dir.file("sdr.mp4"), 1);
    test::makeHDRClip(dir.file("pq.mp4"), "smpte2084", 1);
    test::makeHDRClip(dir.file("hlg.mp4"), "arib-std-b67", 1);
    const struct {
        const char* name;
        const char* transfer;  // "" for no tone map
    } cases[] = {{"sdr.mp4", ""}, {"pq.mp4", "smpte2084"}, {"hlg.mp4", "arib-std-b67"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto colour = mediatool::ProbeVideoColour(dir.file(c.name));
        ASSERT_TRUE(colour.ok()) << colour.error().message;
        EXPECT_EQ(colour->hdr(), *c.transfer != '\0');
        auto source = mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(dir.file(c.name)),
                                                        mediatool::SourceKind::Video, "");
        ASSERT_TRUE(source.ok());
        EXPECT_EQ(source->input(), dir.file(c.name));
        // With -2 ffmpeg works out the height from the aspect ratio and keeps it even, as yuv420p
        // needs. The SDR clip must get this filter back unchanged.
        const std::string filter = source->filter("scale=480:-2");
        if (*c.transfer == '\0') {
            EXPECT_EQ(filter, "scale=480:-2");
        } else {
            // Scaled first, so that only the small picture is mapped.
            EXPECT_TRUE(startsWith(filter, "scale=480:-2,zscale=tin=" + std::string(c.transfer) + ":")) << filter;
            EXPECT_TRUE(endsWith(filter, "format=yuv420p")) << filter;
        }
    }
    // Tags zscale would not know fall back to the usual ones of HDR video.
    const std::string odd = mediatool::ToneMapFilter({"smpte2084", "film", "ycgco"});
    EXPECT_NE(odd.find("pin=bt2020:min=bt2020nc"), std::string::npos) << odd;
    EXPECT_EQ(mediatool::ToneMapFilter({"bt709", "bt709", "bt709"}), "");
}

// A video's thumbnail, trickplay sheet and preview clip each prepare it:
// its colours are probed once while the file stays as it is.
TEST(PictureSource, AVideosColoursAreProbedOnceWhileTheFileStaysTheSame) {
    test::TempDir dir;
    test::makeClip(dir.file("clip.mp4"), 1);
    // An ffprobe in front of the real one that notes each run.
    const std::string bin = dir.file("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    // The script adds a line to the file "runs" and then becomes the real ffprobe, so probing
    // works as before while each start is counted.
    test::writeFile(bin + "/ffprobe",
                    "#!/bin/sh\necho run >> '" + dir.file("runs") + "'\nexec /usr/bin/ffprobe \"$@\"\n");
    ASSERT_EQ(::chmod((bin + "/ffprobe").c_str(), 0755), 0);
    // Copied into a string, because setenv may overwrite the text getenv points to. The copy is
    // needed again at the end, as the changed PATH would otherwise hold for later tests in this
    // process.
    const std::string path = std::getenv("PATH");
    ASSERT_EQ(::setenv("PATH", (bin + ":" + path).c_str(), 1), 0);
    // Prepares the clip three times and returns the number of probes noted since the test began,
    // not just those of this call. That is why the second call expects 2: one probe for the old
    // file and one for the new.
    auto runs = [&] {
        for (int i = 0; i < 3; ++i) {
            auto source = mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(dir.file("clip.mp4")),
                                                            mediatool::SourceKind::Video, "");
            EXPECT_TRUE(source.ok());
        }
        const std::string noted = test::readFile(dir.file("runs"));
        return std::count(noted.begin(), noted.end(), '\n');
    };
    EXPECT_EQ(runs(), 1);
    // A file written anew is probed again.
    test::makeClip(dir.file("clip.mp4"), 2);
    EXPECT_EQ(runs(), 2);
    ::setenv("PATH", path.c_str(), 1);
}

// Every HEIF decode (thumbnails, covers, renderings) takes its pixels from
// the process's one budget, and holds them while ffmpeg reads the decoded
// copy: while the budget is spent, a decode waits its turn.
TEST(PictureSource, HEIFDecodesWaitForRoomInTheProcesssBudget) {
    test::TempDir dir;
    test::makeHEIF(dir.file("photo.heic"));
    const std::string standIn = dir.file("stand-in.ppm");
    // Takes the whole budget, so that even this small picture finds no room. The optional lets the
    // test give the share back at a chosen moment.
    std::optional<image::PixelBudget::Share> spent(image::HEIFDecodeBudget().Take(image::kHEIFDecodeBudget));
    std::optional<Result<mediatool::PictureSource>> prepared;
    // Prepare blocks while the budget is spent, so it runs in a thread of its own and the test can
    // watch it wait.
    std::thread decode([&] {
        prepared.emplace(mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(dir.file("photo.heic")),
                                                           mediatool::SourceKind::Photo, standIn));
    });
    EXPECT_TRUE(test::waitUntil([] { return image::HEIFDecodeBudget().Waiting() == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(test::exists(standIn));
    spent.reset();
    decode.join();
    ASSERT_TRUE(prepared->ok()) << prepared->error().message;
    // The header of a binary PPM: 64 pixels wide, 48 high, with samples up to 255.
    EXPECT_TRUE(startsWith(test::readFile(standIn), "P6\n64 48\n255\n"));
    EXPECT_EQ(image::HEIFDecodeBudget().InUse(), 64 * 48);
    // Destroying the source deletes the decoded copy and returns the 64 * 48 = 3072 pixels it
    // held.
    prepared.reset();
    EXPECT_FALSE(test::exists(standIn));
    EXPECT_EQ(image::HEIFDecodeBudget().InUse(), 0);
}

TEST(PictureSource, PhotosAreTurnedOrDecoded) {
    test::TempDir dir;
    test::makeImage(dir.file("turned.tiff"));
    test::setEXIFOrientation(dir.file("turned.tiff"), 6);
    test::makeImage(dir.file("plain.jpg"));
    test::makeHEIF(dir.file("photo.heic"));
    const std::string standIn = dir.file("stand-in.ppm");
    {
        auto tiff = mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(dir.file("turned.tiff")),
                                                      mediatool::SourceKind::Either, standIn);
        ASSERT_TRUE(tiff.ok());
        // The turn comes before the scaling, so the width of 10 applies to the upright picture and
        // not to the one lying on its side.
        EXPECT_EQ(tiff->filter("scale=10:-2"), "transpose=1,scale=10:-2");
        auto jpeg = mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(dir.file("plain.jpg")),
                                                      mediatool::SourceKind::Photo, standIn);
        ASSERT_TRUE(jpeg.ok());
        EXPECT_EQ(jpeg->input(), dir.file("plain.jpg"));
        EXPECT_EQ(jpeg->filter(""), "");
        auto heif = mediatool::PictureSource::Prepare(mediatool::MediaInput::Path(dir.file("photo.heic")),
                                                      mediatool::SourceKind::Photo, standIn);
        ASSERT_TRUE(heif.ok()) << heif.error().message;
        EXPECT_EQ(heif->input(), standIn);
        EXPECT_TRUE(startsWith(test::readFile(standIn), "P6\n64 48\n255\n"));
    }
    // The decoded copy goes with its source.
    EXPECT_FALSE(test::exists(standIn));

    // The EXIF orientations 1 to 8 and the filter that sets each upright. For example, 3 is upside
    // down, which flipping both ways undoes, and 6 needs a quarter turn clockwise, which is
    // transpose=1. The value 9 lies outside the range and must give no filter instead of a wrong
    // turn.
    const std::pair<int, const char*> turns[] = {{1, ""},
                                                 {2, "hflip"},
                                                 {3, "hflip,vflip"},
                                                 {4, "vflip"},
                                                 {5, "transpose=0"},
                                                 {6, "transpose=1"},
                                                 {7, "transpose=3"},
                                                 {8, "transpose=2"},
                                                 {9, ""}};
    for (const auto& [orientation, filter] : turns) EXPECT_EQ(mediatool::OrientationFilter(orientation), filter);
    // The name alone decides, by its extension and without regard to case; the files need not
    // exist. In the next list a bare "heic" has no dot and so no extension, and does not count.
    for (const char* name : {"a.HEIC", "b.heif", "c.tif", "d.TIFF"}) EXPECT_TRUE(mediatool::NeedsJPEGRendering(name));
    for (const char* name : {"a.jpg", "b.png", "c.mp4", "heic"}) EXPECT_FALSE(mediatool::NeedsJPEGRendering(name));
}
