// The content-classification rules, and a video sampled as six frames with
// real ffmpeg against the stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/ai_standin.h"
#include "nsfw/nsfw.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/media_fixtures.h"

namespace mavlet::nsfw {
namespace {

using nlohmann::json;

// Takes the classes in the order neutral, drawing, suggestive, explicit, hentai. All five are
// plain doubles, so a swapped pair still compiles and quietly tests another class.
Scores scores(double neutral, double drawing, double suggestive, double explicit_, double hentai) {
    Scores s;
    s.neutral = neutral;
    s.drawing = drawing;
    s.suggestive = suggestive;
    s.explicit_ = explicit_;
    s.hentai = hentai;
    return s;
}

using Tags = std::vector<std::string>;

// Each row gives the scores, the tags in their exact order, and the overall score, which is the
// greatest of explicit, hentai and half of suggestive. For suggestive 0.9 and explicit 0.3 that is
// max(0.3, 0.45) = 0.45.
TEST(NSFWRules, ScoresToTags) {
    // A high hentai score also brings "explicit", but an explicit score does not bring "hentai",
    // and when both rules apply no tag comes twice. The limits for safe (0.85), suggestive (0.6)
    // and drawing (0.7) are inclusive. "artwork" needs hentai below 0.2, and a suggestive hit
    // keeps "safe" out even with neutral at 0.9.
    struct Case {
        const char* name;
        Scores s;
        Tags want;
        double overall;
    } cases[] = {
        {"explicit", scores(0, 0, 0.1, 0.8, 0.1), {"NSFW", "explicit"}, 0.8},
        {"both explicit rules", scores(0, 0, 0, 0.75, 0.9), {"NSFW", "explicit", "hentai"}, 0.9},
        {"hentai alone", scores(0, 0, 0, 0.1, 0.72), {"NSFW", "hentai", "explicit"}, 0.72},
        {"suggestive", scores(0, 0, 0.9, 0.3, 0), {"suggestive"}, 0.45},
        {"artwork", scores(0.1, 0.8, 0, 0, 0.19), {"artwork"}, 0.19},
        {"drawing with hentai 0.2", scores(0.1, 0.8, 0, 0, 0.2), {}, 0.2},
        {"safe", scores(0.9, 0, 0.05, 0, 0), {"safe"}, 0.025},
        {"safe at the threshold", scores(0.85, 0, 0.05, 0, 0), {"safe"}, 0.025},
        {"suggestive instead of safe", scores(0.9, 0, 0.6, 0, 0), {"suggestive"}, 0.3},
        {"suggestive, artwork", scores(0, 0.7, 0.6, 0, 0), {"suggestive", "artwork"}, 0.3},
        {"artwork, safe", scores(0.9, 0.75, 0, 0, 0), {"artwork", "safe"}, 0},
        {"nothing", scores(0.5, 0.1, 0.1, 0.1, 0.1), {}, 0.1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScoresToTags(c.s, DefaultThresholds()), c.want) << c.name;
        EXPECT_DOUBLE_EQ(Overall(c.s), c.overall) << c.name;
    }
}

TEST(NSFWRules, ConfiguredThresholds) {
    config::AIThresholds ai;
    Thresholds t = ThresholdsFrom(ai);
    EXPECT_DOUBLE_EQ(t.Explicit, 0.7);
    EXPECT_DOUBLE_EQ(t.Hentai, 0.7);
    EXPECT_DOUBLE_EQ(t.Suggestive, 0.6);
    EXPECT_DOUBLE_EQ(t.Safe, 0.85);
    EXPECT_DOUBLE_EQ(t.Drawing, 0.7);

    // Hentai 0.55 lies between the default limit of 0.7 and the 0.5 set next. Changing
    // nsfw_explicit alone makes it a hit, so that one setting lowers the hentai limit as well.
    const Scores s = scores(0, 0, 0, 0, 0.55);
    EXPECT_EQ(ScoresToTags(s, t), Tags{});
    ai.nsfw_explicit = 0.5;
    t = ThresholdsFrom(ai);
    EXPECT_EQ(ScoresToTags(s, t), (Tags{"NSFW", "hentai", "explicit"}));
    EXPECT_DOUBLE_EQ(t.Explicit, 0.5);

    // Only values above 0 take effect.
    ai.nsfw_suggestive = -1;
    // Neutral 0.9 would pass the default 0.85, so the empty tag list below shows that the raised
    // limit is in use.
    ai.nsfw_safe = 0.95;
    t = ThresholdsFrom(ai);
    EXPECT_DOUBLE_EQ(t.Suggestive, 0.6);
    EXPECT_EQ(ScoresToTags(scores(0.9, 0, 0, 0, 0), t), Tags{});
}

// The six times run evenly from 5% to 95% of the duration. For 10 seconds that is 0.5 to 9.5 in
// steps of 9 / 5 = 1.8, and for 60 seconds the last one is 0.95 * 60 = 57.
TEST(NSFWRules, FrameTimes) {
    std::vector<std::string> texts;
    for (double t : FrameTimes(10)) texts.push_back(strprintf("%.2f", t));
    EXPECT_EQ(texts, (std::vector<std::string>{"0.50", "2.30", "4.10", "5.90", "7.70", "9.50"}));
    EXPECT_DOUBLE_EQ(FrameTimes(60).back(), 57);
}

class NSFWVideo : public ::testing::Test {
protected:
    // The clip is encoded once for the whole suite and the tests just read it. Whatever a test
    // writes goes into its own `temp`.
    static void SetUpTestSuite() {
        shared = new test::TempDir();
        test::ClipSpec spec;
        spec.seconds = 10;
        spec.size = "96x64";
        test::makeClip(shared->file("v.mp4"), spec);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    // The frame folder's parent must exist before ClassifyVideo runs, as the end of the Failures
    // test shows. Keeping "tmp" apart from "copies" lets a test check that "tmp" is empty
    // afterwards.
    void SetUp() override {
        std::filesystem::create_directory(temp.file("tmp"));
        std::filesystem::create_directory(temp.file("copies"));
        opts.tempParent = temp.file("tmp");
    }

    std::vector<std::string> entries(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        // The directory iterator gives no fixed order, and the tests compare entries by index.
        std::sort(out.begin(), out.end());
        return out;
    }

    // The frame ffmpeg gives at `time` when run by hand.
    std::string frameAt(const std::string& time) {
        const std::string out = temp.file("ref_" + time + ".jpg");
        platform::ProcessOptions p;
        // The result is compared byte for byte with the frames sent for classification, so the
        // seek and the JPEG quality here must match what ClassifyVideo asks of ffmpeg.
        p.argv = {"ffmpeg", "-y", "-ss", time, "-i", shared->file("v.mp4"), "-frames:v", "1", "-q:v", "3", out};
        auto run = platform::RunProcess(p);
        // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
        // and the comparison goes on.
        EXPECT_TRUE(run.ok() && run->success());
        return test::readFile(out);
    }

    static test::TempDir* shared;
    test::TempDir temp;
    VideoOptions opts;
};

test::TempDir* NSFWVideo::shared = nullptr;

TEST_F(NSFWVideo, SixFramesAndTheGreatestScoreOfEachClass) {
    EXPECT_NEAR(ProbeDuration(shared->file("v.mp4"), std::chrono::seconds(30)), 10, 0.1);
    test::AIStandIn server(
        {{"copy_dir", temp.file("copies")},
         {"replies",
          {{"/nsfw/classify",
            {{"frame_02.jpg", {{"json", {{"explicit", 0.8}, {"neutral", 0.1}, {"model_name", "m"}}}}},
             {"frame_04.jpg", {{"json", {{"suggestive", 0.9}, {"drawing", 0.3}}}}}}}}}});
    auto r = ClassifyVideo(NewClient(server.url(), ""), shared->file("v.mp4"), opts);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(ToJSON(*r).dump(),
              R"({"neutral":0.9,"drawing":0.3,"suggestive":0.9,"explicit":0.8,"hentai":0.01,)"
              R"j("model_name":"stand-in [6 frames]","model_family":"stand-in-family (video-frame-max)"})j");

    const char* times[] = {"0.50", "2.30", "4.10", "5.90", "7.70", "9.50"};
    const auto copies = entries(temp.file("copies"));
    ASSERT_EQ(copies.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        // Both numbers in a copy's name must equal i, which ties frame_00 to the first time and
        // frame_05 to the last.
        EXPECT_EQ(copies[i], strprintf("%03d_frame_%02d.jpg", i, i));
        EXPECT_EQ(test::readFile(temp.file("copies/" + copies[i])), frameAt(times[i])) << times[i];
    }
    EXPECT_TRUE(entries(temp.file("tmp")).empty()) << "the frame folder is removed";
}

// Two of the six frames fail, which leaves four in the model name. A 503 for a single frame does
// not end the run, and the name "late" from the last frame does not replace the earlier one.
TEST_F(NSFWVideo, FramesThatFailAreLeftOut) {
    test::AIStandIn server({{"replies",
                             {{"/nsfw/classify",
                               {{"frame_00.jpg", {{"status", 500}, {"text", "boom"}}},
                                {"frame_01.jpg", {{"status", 503}, {"text", "no"}}},
                                {"frame_05.jpg", {{"json", {{"hentai", 0.4}, {"model_name", "late"}}}}}}}}}});
    auto r = ClassifyVideo(NewClient(server.url(), ""), shared->file("v.mp4"), opts);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->model_name, "stand-in [4 frames]");
    EXPECT_DOUBLE_EQ(r->hentai, 0.4);
}

TEST_F(NSFWVideo, Failures) {
    struct Case {
        const char* name;
        json control;
        std::string video;
        std::string want;
    };
    // This file lies beside "tmp", not in it, so it does not upset the check that "tmp" is empty.
    const std::string notVideo = temp.file("not-a-video.mp4");
    test::writeFile(notVideo, "plain text");
    const Case cases[] = {
        {"server lacks the classifier",
         {{"status", {{"/nsfw/classify", 503}}}},
         shared->file("v.mp4"),
         kNotAvailableText},
        {"server fails",
         {{"status", {{"/nsfw/classify", 500}}}},
         shared->file("v.mp4"),
         "no frames could be classified"},
        {"no frames", json::object(), notVideo, "could not extract any frames from video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AIStandIn server(c.control);
        auto r = ClassifyVideo(NewClient(server.url(), ""), c.video, opts);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.want);
        // Only the 503 for the classifier counts as "not available". The other two rows must be
        // told apart from it by IsNotAvailable as well as by their message.
        EXPECT_EQ(IsNotAvailable(r.error()), c.want == kNotAvailableText);
        EXPECT_TRUE(entries(temp.file("tmp")).empty());
    }
    // A file whose length cannot be read is taken to last 60 seconds, so a bad video fails at
    // frame extraction and not at the probe.
    EXPECT_DOUBLE_EQ(ProbeDuration(notVideo, std::chrono::seconds(30)), 60);

    opts.tempParent = temp.file("missing");
    test::AIStandIn server;
    auto r = ClassifyVideo(NewClient(server.url(), ""), shared->file("v.mp4"), opts);
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared, and the rest is left open.
    EXPECT_EQ(r.error().message.rfind("create frame folder: ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace mavlet::nsfw
