#include "thumbnailer/ffmpeg.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <sys/stat.h>

#include "fixture.h"
#include "mediatool/ffmpeg_run.h"
#include "support/proc_files.h"
#include "support/wait.h"

namespace mavlet::thumbnailer {
namespace {

using Args = std::vector<std::string>;

TEST(FFmpegArgs, CommandLinesOfTheFourOperations) {
    EXPECT_EQ(
        extractFrameArgs("/m/v.mp4", "/d/t.jpg", 1.005, "scale=480:-2"),
        (Args{"-ss", "1.00", "-i", "/m/v.mp4", "-vframes", "1", "-vf", "scale=480:-2", "-q:v", "3", "-y", "/d/t.jpg"}));
    EXPECT_EQ(extractFramesArgs("/m/v.mp4", "/d/frame_%04d.jpg", "fps=1/5,scale=160:90"),
              (Args{"-i", "/m/v.mp4", "-vf", "fps=1/5,scale=160:90", "-q:v", "5", "/d/frame_%04d.jpg"}));
    EXPECT_EQ(generateClipArgs("/m/v.mp4", "/d/1.mp4", 1.2, 7.2, 28, "ultrafast", ""),
              (Args{"-ss", "1.20", "-i", "/m/v.mp4", "-t", "7.20", "-c:v", "libx264", "-crf", "28", "-preset",
                    "ultrafast", "-c:a", "aac", "-y", "/d/1.mp4"}));
    EXPECT_EQ(generatePhotoArgs("/m/p.png", "/d/2.jpg", "scale=480:-2"),
              (Args{"-i", "/m/p.png", "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "3", "-y", "/d/2.jpg"}));
}

TEST(FFmpegArgs, RelativePathsCannotPassForOptionsOrProtocols) {
    EXPECT_EQ(generatePhotoArgs("-filter_complex", "http:x.jpg", "scale=1:1")[1], "./-filter_complex");
    EXPECT_EQ(generatePhotoArgs("-filter_complex", "http:x.jpg", "scale=1:1").back(), "./http:x.jpg");
}

TEST(RunFFmpeg, AHungRunIsKilledAtItsDeadline) {
    test::TempDir dir;
    // The child of the script must go too: the whole process group is killed.
    std::string marker = dir.file("survived");
    const std::string childPid = dir.file("child.pid");
    RealFFmpeg runner;
    runner.program =
        test::writeScript(dir, "hang", "sh -c 'echo $$ > " + childPid + "; sleep 1; touch " + marker + "' & sleep 60");
    runner.frameDeadline = std::chrono::milliseconds(300);
    Status st = runner.ExtractFrame("/m/v.mp4", dir.file("out.jpg"), 1, "480:-2");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("deadline"), std::string::npos) << st.error().message;
    // Once the child is gone (or a zombie) it can touch nothing more; one that
    // was not even started left no pid.
    const int pid = std::atoi(test::readFile(childPid).c_str());
    if (pid > 0) {
        EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(pid); }, std::chrono::seconds(10)))
            << "the child lives on";
    }
    EXPECT_FALSE(test::exists(marker));
}

TEST(RealFFmpeg, ASeekPastTheEndIsNoOutput) {
    test::TempDir dir;
    std::string video = test::makeVideo(dir.file("one.mp4"), 1);
    RealFFmpeg runner;
    // ffmpeg exits 0 here but writes no picture.
    Status past = runner.ExtractFrame(video, dir.file("past.jpg"), 1.0, "480:-2");
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().code, mediatool::kNoOutput);
    EXPECT_FALSE(test::exists(dir.file("past.jpg")));
    // A clip cut after the end is a file without frames: a failure as well.
    Status clip = runner.GenerateClip(video, dir.file("clip.mp4"), 1.0, 0.3, 28, "ultrafast");
    ASSERT_FALSE(clip.ok());
    EXPECT_EQ(clip.error().code, mediatool::kNoOutput);

    EXPECT_TRUE(runner.ExtractFrame(video, dir.file("start.jpg"), 0, "480:-2").ok());
    EXPECT_EQ(test::decodeJPEGFile(dir.file("start.jpg")).width, 480);
}

}  // namespace
}  // namespace mavlet::thumbnailer
