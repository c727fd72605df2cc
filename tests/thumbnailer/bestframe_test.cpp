// The best-frame thumbnail choice against the stand-in image-quality server,
// over real HTTP.
#include <gtest/gtest.h>

#include "db/writer.h"
#include "fixture.h"
#include "ai/ai_standin.h"
#include "platform/text.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::thumbnailer {
namespace {

using nlohmann::json;
using test::Library;

// The stand-in's quality replies: `overall` for the named candidate files.
json qualityControl(const json& overallByName, const json& extra = json::object()) {
    // Builds the reply table by path and then by file name: a score of 0.9 for cand_3.jpg ends up
    // as replies, /quality/score, cand_3.jpg, json, overall. Other keys in extra, such as the
    // secret, are kept, but a replies key there would be replaced.
    json replies = json::object();
    for (const auto& [name, overall] : overallByName.items()) replies[name] = {{"json", {{"overall", overall}}}};
    json ctl = extra;
    ctl["replies"] = {{"/quality/score", replies}};
    return ctl;
}

// Each test gets its own library, work folder and media row, while the encoded video is shared
// because the tests only read it. Expected thumbnails are made with the real ffmpeg and compared
// byte for byte, so the reference and the thumbnail must use the same scale and quality.
class BestFrame : public ::testing::Test {
protected:
    // One 40-second video serves the whole suite.
    static void SetUpTestSuite() {
        shared = new test::TempDir();
        test::makeVideo(shared->file("v.mp4"), 40, "160x120", 5);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        video = shared->file("v.mp4");
        lib.cfg->MediaPaths.set({lib.mediaDir(), shared->path()});  // media files lie under a root
        id = lib.addMedia("video", video, 40.0);
        lib.setting("videoThumbBestFrame", "true");
        opts.tempDir = work.path();
    }

    // The thumbnail that a single frame at `seconds` gives.
    std::string frameAt(double seconds) {
        // The reference file goes into the same work folder the thumbnailer uses for its temporary
        // files. The ref_ prefix lets a test tell the two apart.
        RealFFmpeg real;
        std::string out = work.file(strprintf("ref_%.3f.jpg", seconds));
        Status st = real.ExtractFrame(video, out, seconds, "480:-2");
        if (!st) throw std::runtime_error(st.error().message);
        return test::readFile(out);
    }

    // Sets the port in the shared configuration before building a new thumbnailer, then returns
    // the bytes of the finished thumbnail. Errors are thrown, so a failed run cannot pass for a
    // thumbnail with other content.
    std::string makeThumb(int port) {
        lib.cfg->Concurrent.inference_port = port;
        auto t = lib.make(opts, "run-secret");
        Status st = t->GenerateSingle(id);
        if (!st) throw std::runtime_error(st.error().message);
        return test::readFile(lib.thumbFile(id));
    }

    static test::TempDir* shared;
    Library lib;
    test::TempDir work;
    Options opts;
    std::string video;
    int64_t id = 0;
};

test::TempDir* BestFrame::shared = nullptr;

TEST_F(BestFrame, TheHighestScoreWins) {
    // The best score belongs to a later candidate and another one has 0.6, so taking the first
    // candidate or the first score received would fail.
    test::AIStandIn server(qualityControl({{"cand_3.jpg", 0.9}, {"cand_1.jpg", 0.6}}, {{"secret", "run-secret"}}));
    std::string thumb = makeThumb(server.port());
    // Candidate 3 sits at 72.5 % of 40 s.
    EXPECT_EQ(thumb, frameAt(29));
    EXPECT_NE(thumb, frameAt(2));

    // One request for each of the five candidates, in order, each with the secret the thumbnailer
    // was given.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reqs[i]["path"], "/quality/score");
        EXPECT_EQ(reqs[i]["secret"], "run-secret");
        std::string path = reqs[i]["posted"];
        EXPECT_TRUE(endsWith(path, strprintf("/cand_%d.jpg", i))) << path;
        // rfind with position 0 tests for a prefix, here the temporary folder below opts.tempDir.
        EXPECT_EQ(path.rfind(work.path() + "/mavlet-thumb-best-", 0), 0u) << path;
    }
    // The working folder is gone; only the reference frames remain.
    for (const auto& name : test::listDir(work.path())) EXPECT_EQ(name.rfind("ref_", 0), 0u) << name;
}

TEST_F(BestFrame, EqualScoresKeepTheEarliestCandidate) {
    test::AIStandIn server(qualityControl({{"*", 0.4}}));
    // No candidate beats the first one, which sits at 5 % of 40 s, so a tie must not replace the
    // current best.
    EXPECT_EQ(makeThumb(server.port()), frameAt(2));
}

TEST_F(BestFrame, WithoutScoresTheFirstCandidateWins) {
    // Not the single frame at 10 % (4 s): the candidate at 5 % (2 s).
    const std::string first = frameAt(2);
    ASSERT_NE(first, frameAt(4));
    struct Case {
        const char* name;
        json control;
    };
    for (const Case& c :
         {Case{"capability missing", {{"status", {{"/quality/score", 503}}}}},
          Case{"server failure", {{"status", {{"/quality/score", 500}}}}}, Case{"wrong secret", {{"secret", "other"}}},
          Case{"bad reply", {{"body", {{"/quality/score", "{"}}}}}}) {
        SCOPED_TRACE(c.name);
        test::AIStandIn server(c.control);
        // Puts the row back to having no thumbnail, so every round starts from the same state.
        ASSERT_TRUE(lib.db->Writer().Exec("UPDATE media SET thumb_path = NULL WHERE id = ?", id).ok());
        EXPECT_EQ(makeThumb(server.port()), first);
        // A failed score does not end the round early: all five candidates are still sent.
        EXPECT_EQ(server.requests().size(), 5u);
    }
    SCOPED_TRACE("server down");
    ASSERT_TRUE(lib.db->Writer().Exec("UPDATE media SET thumb_path = NULL WHERE id = ?", id).ok());
    EXPECT_EQ(makeThumb(test::UnusedPort()), first);
}

TEST_F(BestFrame, SettingOffTakesTheSingleFrame) {
    test::AIStandIn server(qualityControl({{"cand_3.jpg", 0.9}}));
    // The setting is compared exactly, so TRUE in capitals does not switch the choice on.
    for (const char* value : {"false", "TRUE", ""}) {
        SCOPED_TRACE(value);
        lib.setting("videoThumbBestFrame", value);
        ASSERT_TRUE(lib.db->Writer().Exec("UPDATE media SET thumb_path = NULL WHERE id = ?", id).ok());
        // With the choice off, the frame comes from 10 % of 40 s, which is 4 s.
        EXPECT_EQ(makeThumb(server.port()), frameAt(4));
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace mavlet::thumbnailer
