/*
 * Checks how a video becomes a trickplay pair: a JPEG sheet of small frames and a WebVTT index
 * pointing into it. The text tests call the formatting helpers directly; the others add media to a
 * Library, run the generator, and read back the files and the recorded path. Except where real
 * ffmpeg is wanted, FrameWriter replaces the extractor before generating, so frame colours are
 * known and runs can be counted.
 */
#include "thumbnailer/trickplay.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/text.h"
#include "taskprogress/registry.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::thumbnailer {
namespace {

using test::Library;

// Milliseconds are cut, not rounded: 12.29 has no exact double and gives .289, and 59.9999 stays
// within its minute. Hours grow past two digits, as 360000 seconds are 100 hours.
TEST(TrickplayText, VTTTimesAreTruncated) {
    struct Case {
        double seconds;
        const char* want;
    };
    for (const Case& c : {Case{0, "00:00:00.000"}, Case{5, "00:00:05.000"}, Case{12.29, "00:00:12.289"},
                          Case{59.9999, "00:00:59.999"}, Case{3661.5, "01:01:01.500"}, Case{360000, "100:00:00.000"}}) {
        EXPECT_EQ(formatVTTTime(c.seconds), c.want) << c.seconds;
    }
}

// The configured interval holds up to and including 600 seconds; longer videos get 10 seconds
// between frames, and those over 3600 get 30. The cases sit on both sides of each limit to catch a
// mix-up of < and <=.
TEST(TrickplayText, IntervalAndFilter) {
    struct Case {
        double duration, configured;
        const char* filter;
    };
    for (const Case& c : {Case{600, 5, "fps=1/5,scale=160:90"}, Case{601, 5, "fps=1/10,scale=160:90"},
                          Case{3600, 5, "fps=1/10,scale=160:90"}, Case{3601, 5, "fps=1/30,scale=160:90"},
                          Case{300, 2, "fps=1/2,scale=160:90"}, Case{601, 2, "fps=1/10,scale=160:90"},
                          Case{300, 2.5, "fps=1/2.5,scale=160:90"}}) {
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(trickplayFilter(trickplayInterval(c.duration, c.configured), 160, 90), c.filter);
    }
    struct Num {
        double v;
        const char* want;
    };
    // The fewest digits that still read back as the same double: 0.1 stays short, a third needs
    // sixteen. Exponent form begins at 1e-5 and 1e6, not yet at 0.0001 or 123456.
    for (const Num& n : {Num{5, "5"}, Num{0.1, "0.1"}, Num{1e-5, "1e-05"}, Num{0.0001, "0.0001"}, Num{123456, "123456"},
                         Num{1e6, "1e+06"}, Num{1.0 / 3, "0.3333333333333333"}}) {
        EXPECT_EQ(shortestNumber(n.v), n.want);
    }
}

// Writes `count` frames of distinct flat colours (frame `broken`, 0-based,
// is not a JPEG) instead of running ffmpeg.
class FrameWriter : public test::CountingFFmpeg {
public:
    FrameWriter(int count, int broken, int w = 160, int h = 90) : count_(count), broken_(broken), w_(w), h_(h) {}
    Status ExtractFrames(const std::string&, const std::string& pattern, const std::string& f) override {
        ++calls;
        filter = f;
        for (int i = 0; i < count_; ++i) {
            std::string path = pattern;
            // Numbering starts at 1, so frame 0 becomes 0001. A pattern without %04d would make
            // replace throw, since find returns npos.
            path.replace(path.find("%04d"), 4, strprintf("%04d", i + 1));
            if (i == broken_) {
                test::writeFile(path, "broken");
                continue;
            }
            image::Image img(w_, h_);
            for (size_t p = 0; p < img.rgb.size(); p += 3) {
                img.rgb[p] = colour(i)[0];
                img.rgb[p + 1] = colour(i)[1];
                img.rgb[p + 2] = colour(i)[2];
            }
            if (!image::WriteJPEGFile(img, path, 95, 0644)) return Error("write frame");
        }
        return OkStatus();
    }
    // Blue alternates between 60 and 200, so neighbouring frames differ by far more than
    // expectColourNear allows. Red fits a byte up to i = 12 (244); frame 13 would wrap round to 5.
    static std::array<uint8_t, 3> colour(int i) {
        return {static_cast<uint8_t>(40 + i * 17), static_cast<uint8_t>(250 - i * 13),
                static_cast<uint8_t>(i % 2 ? 200 : 60)};
    }
    std::string filter;

private:
    int count_, broken_, w_, h_;
};

// A frame passes through lossy JPEG twice, once in FrameWriter and once in the sheet, hence the
// allowance of 6 per channel.
void expectColourNear(const image::Image& sheet, int x, int y, std::array<uint8_t, 3> want) {
    const uint8_t* p = sheet.row(y) + x * 3;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], want[c], 6) << "at " << x << "," << y << " channel " << c;
}

// Sixty seconds at 5 seconds a frame give twelve tiles. The unreadable frame 4 must neither fail
// the run nor shift later frames: its tile stays black and its cue stays in the index.
TEST(Trickplay, SheetLayoutAndIndex) {
    Library lib;
    int64_t id = lib.addMedia("video", "v.mp4", 60.0);
    auto t = lib.make();
    auto writer = std::make_shared<FrameWriter>(12, 4);
    t->FFmpeg = writer;

    Status st = t->GenerateSingleTrickplay(id);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(writer->filter, "fps=1/5,scale=160:90");
    EXPECT_EQ(lib.trickplayPath(id), strprintf("%lld.vtt", (long long)id));

    // Twelve frames in ten columns: 1600 x 180, two tiles in the second row.
    image::Image sheet = test::decodeJPEGFile(lib.trickFile(id, "jpg"));
    ASSERT_EQ(sheet.width, 1600);
    ASSERT_EQ(sheet.height, 180);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        int cx = (i % 10) * 160 + 80, cy = (i / 10) * 90 + 45;
        expectColourNear(sheet, cx, cy, i == 4 ? std::array<uint8_t, 3>{0, 0, 0} : FrameWriter::colour(i));
    }
    expectColourNear(sheet, 2 * 160 + 80, 90 + 45, {0, 0, 0});  // no frame there

    std::string vtt = test::readFile(lib.trickFile(id, "vtt"));
    std::string want = "WEBVTT\n\n";
    for (int j = 0; j < 12; ++j) {
        want += formatVTTTime(j * 5) + " --> " + formatVTTTime(std::min((j + 1) * 5.0, 60.0)) + "\n";
        want += strprintf("/trickplay/%lld.jpg#xywh=%d,%d,160,90\n\n", (long long)id, (j % 10) * 160, (j / 10) * 90);
    }
    EXPECT_EQ(vtt, want);
    // The row change spelled out apart from the loop's arithmetic: cue 10 returns to x = 0 and
    // moves down to y = 90.
    EXPECT_NE(vtt.find("00:00:50.000 --> 00:00:55.000\n/trickplay/" + std::to_string(id) + ".jpg#xywh=0,90,160,90\n"),
              std::string::npos);
    EXPECT_TRUE(test::listDir(lib.dataDir() + "/tmp").empty()) << "working folder removed";
    for (const auto& name : test::listDir(lib.dataDir() + "/trickplay"))
        EXPECT_EQ(name.find(".tmp-"), std::string::npos);
}

// Three cues of 5 seconds would end at 15, past the end of the video, so the last one is cut to
// the duration.
TEST(Trickplay, LastCueEndsAtTheDuration) {
    struct Case {
        double duration;
        int frames;
        const char* lastCue;
    };
    for (const Case& c :
         {Case{12, 3, "00:00:10.000 --> 00:00:12.000"}, Case{12.29, 3, "00:00:10.000 --> 00:00:12.289"}}) {
        SCOPED_TRACE(c.duration);
        Library lib;
        int64_t id = lib.addMedia("video", "v.mp4", c.duration);
        auto t = lib.make();
        t->FFmpeg = std::make_shared<FrameWriter>(c.frames, -1);
        ASSERT_TRUE(t->GenerateSingleTrickplay(id).ok());
        std::string vtt = test::readFile(lib.trickFile(id, "vtt"));
        // The header and its blank line take 8 bytes, so the first cue has to start at offset 8.
        EXPECT_EQ(vtt.rfind("00:00:00.000 --> 00:00:05.000\n", 8), 8u) << vtt;
        EXPECT_NE(vtt.find(std::string(c.lastCue) + "\n"), std::string::npos) << vtt;
        EXPECT_EQ(test::decodeJPEGFile(lib.trickFile(id, "jpg")).height, 90);
    }
}

// Frame 1 starts at x = 160 and, drawn whole, would reach x = 560. The sample at x = 400 lies in
// the third tile and is still black, so the surplus is cut off.
TEST(Trickplay, LargerFramesAreCutAtTheTileEdge) {
    Library lib;
    int64_t id = lib.addMedia("video", "v.mp4", 20.0);
    auto t = lib.make();
    t->FFmpeg = std::make_shared<FrameWriter>(2, -1, 400, 300);
    ASSERT_TRUE(t->GenerateSingleTrickplay(id).ok());
    image::Image sheet = test::decodeJPEGFile(lib.trickFile(id, "jpg"));
    ASSERT_EQ(sheet.width, 1600);
    expectColourNear(sheet, 150, 80, FrameWriter::colour(0));
    expectColourNear(sheet, 170, 10, FrameWriter::colour(1));
    expectColourNear(sheet, 400, 45, {0, 0, 0});
}

// FFmpeg stays as lib.make() sets it. The number of frames is not fixed here; the sheet size is
// derived from the cues found. With 2 columns, 3 cues give (3 + 1) / 2 = 2 rows, or 180 pixels.
TEST(Trickplay, RealVideo) {
    Library lib;
    test::makeVideo(lib.mediaDir() + "/v.mp4", 12);
    int64_t id = lib.addMedia("video", "v.mp4", 12.0);
    lib.cfg->Video.trick_cols = 2;
    Status st = lib.make()->GenerateSingleTrickplay(id);
    ASSERT_TRUE(st.ok()) << st.error().message;

    std::string vtt = test::readFile(lib.trickFile(id, "vtt"));
    ASSERT_EQ(vtt.rfind("WEBVTT\n\n", 0), 0u);
    size_t cues = 0;
    for (size_t pos = 0; (pos = vtt.find("#xywh=", pos)) != std::string::npos; ++pos) ++cues;
    ASSERT_GE(cues, 2u);
    image::Image sheet = test::decodeJPEGFile(lib.trickFile(id, "jpg"));
    EXPECT_EQ(sheet.width, 320);
    EXPECT_EQ(sheet.height, static_cast<int>((cues + 1) / 2) * 90);
    // The test picture is colourful: the first tile is not black.
    int sum = 0;
    for (int x = 0; x < 160; ++x) sum += sheet.row(45)[x * 3] + sheet.row(45)[x * 3 + 1] + sheet.row(45)[x * 3 + 2];
    // The limit is an average of 60 per pixel over three channels, 20 each, along the middle row
    // of the tile.
    EXPECT_GT(sum, 160 * 60);
    EXPECT_TRUE(test::listDir(lib.dataDir() + "/tmp").empty());
}

// Below 10 seconds the call succeeds but does nothing. Exactly 10 seconds is enough here, whereas
// the batch run leaves such a video out.
TEST(Trickplay, ShortVideosGetNothing) {
    Library lib;
    auto t = lib.make();
    auto writer = std::make_shared<FrameWriter>(2, -1);
    t->FFmpeg = writer;
    int64_t shortOne = lib.addMedia("video", "s.mp4", 9.9);
    ASSERT_TRUE(t->GenerateSingleTrickplay(shortOne).ok());
    EXPECT_EQ(writer->count(), 0);
    EXPECT_FALSE(test::exists(lib.trickFile(shortOne, "jpg")));
    EXPECT_FALSE(lib.trickplayPath(shortOne).has_value());

    int64_t tenSeconds = lib.addMedia("video", "t.mp4", 10.0);
    ASSERT_TRUE(t->GenerateSingleTrickplay(tenSeconds).ok());
    EXPECT_EQ(writer->count(), 1);
    EXPECT_TRUE(lib.trickplayPath(tenSeconds).has_value());
}

// Covers a failing ffmpeg, an extraction that succeeds but writes no files, and media that does
// not qualify: a photo, a trashed video, one without a duration and an id that was never added.
TEST(Trickplay, FailuresReportAndCleanUp) {
    Library lib;
    test::writeFile(lib.mediaDir() + "/broken.mp4", "not a video");
    int64_t broken = lib.addMedia("video", "broken.mp4", 30.0);
    auto t = lib.make();
    Status st = t->GenerateSingleTrickplay(broken);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("trickplay frame extraction failed: ffmpeg: ", 0), 0u) << st.error().message;

    t->FFmpeg = std::make_shared<FrameWriter>(0, -1);
    st = t->GenerateSingleTrickplay(broken);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "no frames extracted");
    EXPECT_FALSE(lib.trickplayPath(broken).has_value());
    EXPECT_TRUE(test::listDir(lib.dataDir() + "/tmp").empty());

    int64_t photo = lib.addMedia("photo", "p.png", std::nullopt);
    int64_t trashed = lib.addMedia("video", "x.mp4", 30.0);
    int64_t noDuration = lib.addMedia("video", "y.mp4", std::nullopt);
    lib.trash(trashed);
    for (int64_t id : {photo, trashed, noDuration, int64_t{777}})
        EXPECT_FALSE(t->GenerateSingleTrickplay(id).ok()) << id;
}

// Three videos are due: one with its pair on disk, one without, and one whose source is gone. The
// photo, the trashed video and the one of exactly 10 seconds are not counted, so the message says
// 1 of 3.
TEST(Trickplay, BatchRecordsExistingPairsAndMakesTheRest) {
    Library lib;
    int64_t onDisk = lib.addMedia("video", "a.mp4", 30.0);
    int64_t missing = lib.addMedia("video", "b.mp4", 30.0);
    int64_t tenSeconds = lib.addMedia("video", "c.mp4", 10.0);
    int64_t photo = lib.addMedia("photo", "d.png", std::nullopt);
    int64_t trashed = lib.addMedia("video", "e.mp4", 30.0);
    lib.trash(trashed);
    // A video whose file is gone costs no ffmpeg run.
    int64_t gone = lib.addMedia("video", "gone.mp4", 30.0);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.png", "e.mp4"}) {
        test::writeFile(lib.mediaDir() + "/" + name, "stands in for a video");
    }
    std::filesystem::create_directories(lib.dataDir() + "/trickplay");
    // This text is no JPEG, so a sheet made anew can be told from one left alone.
    test::writeFile(lib.trickFile(onDisk, "jpg"), "sheet");
    test::writeFile(lib.trickFile(onDisk, "vtt"), "WEBVTT\n\n");

    taskprogress::Registry& reg = lib.taskRuns.tasks;
    reg.Start("regen_trickplay", "trickplay", "regen", 0);
    auto t = lib.make();
    auto writer = std::make_shared<FrameWriter>(6, -1);
    t->FFmpeg = writer;

    auto n = t->GenerateAllTrickplay(TrickplayMode::OnlyMissing);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(n->made, 2);
    EXPECT_EQ(n->Message(), "1 of 3 not made: 1 source could not be read");
    EXPECT_EQ(writer->count(), 1) << "the pair on disk is recorded without ffmpeg";
    EXPECT_EQ(test::readFile(lib.trickFile(onDisk, "jpg")), "sheet");
    EXPECT_EQ(lib.trickplayPath(onDisk), strprintf("%lld.vtt", (long long)onDisk));
    EXPECT_EQ(lib.trickplayPath(missing), strprintf("%lld.vtt", (long long)missing));
    for (int64_t id : {tenSeconds, photo, trashed, gone}) EXPECT_FALSE(lib.trickplayPath(id).has_value()) << id;
    ASSERT_EQ(reg.All().size(), 1u);
    // Progress covers the two videos that could be handled; the one without a source is absent
    // from Total, though the message counts it.
    EXPECT_EQ(reg.All()[0].Current, 2);
    EXPECT_EQ(reg.All()[0].Total, 2);

    // Nothing is due any more but the video without its file, which is passed by again.
    auto none = t->GenerateAllTrickplay(TrickplayMode::OnlyMissing);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->made, 0);
    EXPECT_EQ(none->Message(), "1 of 1 not made: 1 source could not be read");
    EXPECT_EQ(writer->count(), 1);

    // The full mode makes every video's sheet anew, recorded or not; the
    // video without its file is passed by again.
    testing::internal::CaptureStderr();
    // Pairs already on disk and recorded are no reason to skip here: two more extractions bring
    // the count from 1 to 3, and the log must not speak of reconciling.
    auto full = t->GenerateAllTrickplay(TrickplayMode::Full);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->made, 2);
    EXPECT_EQ(full->Message(), "1 of 3 not made: 1 source could not be read");
    EXPECT_EQ(writer->count(), 3) << "both videos with a file are made again";
    EXPECT_EQ(log.find("reconciled"), std::string::npos) << log;
    for (int64_t id : {onDisk, missing}) {
        EXPECT_EQ(test::decodeJPEGFile(lib.trickFile(id, "jpg")).width, 1600) << id;
        EXPECT_EQ(test::readFile(lib.trickFile(id, "vtt")).rfind("WEBVTT\n\n00:00:00.000 --> ", 0), 0u) << id;
        EXPECT_EQ(lib.trickplayPath(id), strprintf("%lld.vtt", (long long)id));
    }
}

}  // namespace
}  // namespace mavlet::thumbnailer
