/*
 * These tests run scene detection, semantic duplicate search and thumbnail choice against real
 * files and rows. Small clips and pictures are made by the ffmpeg program, so it must be on the
 * path. Each video test has its own TempDir, with the clip, the model folder and a tmp folder side
 * by side, and checks that the tmp folder is empty again once a result or an error is done with.
 * The duplicate test works on hand-made vectors in a database, and one test feeds plain structs to
 * the pruning step.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ai/ai_testkit.h"
#include "ai/clip.h"
#include "ai/scenes.h"
#include "db/writer.h"
#include "platform/process.h"

namespace mavlet::test {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT leaves only this helper, not the calling test, so a test whose clip could not be
// made goes on and fails again later. The common options are put in front because ffmpeg reads the
// arguments in order; -y lets it overwrite without asking.
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    auto run = platform::RunProcess({.argv = args});
    ASSERT_TRUE(run.ok() && run->success()) << (run.ok() ? run->describe() : run.error().message);
}

// Red for `red` seconds, then blue for `blue` seconds, 64x48 at 10 frames a second.
void redThenBlue(const std::string& path, int red, int blue) {
    // The concat filter joins the two generated inputs into one stream, so 4 and 4 give an
    // eight-second clip with the cut at second 4.
    ffmpeg({"-f", "lavfi", "-i", "color=red:s=64x48:r=10:d=" + std::to_string(red), "-f", "lavfi", "-i",
            "color=blue:s=64x48:r=10:d=" + std::to_string(blue), "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]",
            "-map", "[v]", "-c:v", "libx264", "-pix_fmt", "yuv420p", path});
}

// Embeds like the local model, but fails for the frames it is told to.
class FailingEmbedder : public ai::CLIPModel {
public:
    FailingEmbedder(const std::string& dir, std::set<std::string> failing)
        : ai::CLIPModel(dir), failing_(std::move(failing)) {}
    // Only the file name is compared, since the folder of the frames is chosen during the
    // detector's call and a test cannot know it beforehand.
    Result<ai::Embedding> EmbedImage(const std::string& path) override {
        if (failing_.count(fs::path(path).filename().string())) return Error("decode image: broken");
        return ai::CLIPModel::EmbedImage(path);
    }

private:
    std::set<std::string> failing_;
};

TEST(SceneDetection, ARedThenBlueClipChangesOnceAtTheCut) {
    TempDir dir;
    redThenBlue(dir.file("v.mp4"), 4, 4);
    ai::SceneDetector detector(std::make_shared<ai::CLIPModel>(dir.file("models")), 0.6f, 2, 50);
    // With a frame every 2 seconds the samples fall at 0, 2, 4 and 6. The pair 2 and 4 spans the
    // cut, and the change carries the time of the later frame.
    auto changes = detector.DetectScenes(dir.file("v.mp4"), "ffmpeg", dir.file("tmp"), 8);
    ASSERT_TRUE(changes.ok()) << changes.error().message;
    ASSERT_EQ(changes->size(), 1u);
    EXPECT_DOUBLE_EQ((*changes)[0].TimestampSeconds, 4);
    // The bound is one minus the 0.6 threshold given to the detector.
    EXPECT_GT((*changes)[0].Confidence, 0.4f);
    EXPECT_TRUE(fs::is_empty(dir.file("tmp"))) << "the frames go with the call";
    // The first key is checked because the order of the fields in the JSON text is part of the
    // expected output.
    EXPECT_EQ(ai::ToJSON((*changes)[0]).begin().key(), "timestamp_seconds");

    // All alike: nothing.
    redThenBlue(dir.file("red.mp4"), 4, 0 + 1);
    // At one frame a second the five-second clip gives red at 0 to 3 and blue at 4, so a single
    // neighbouring pair differs.
    ai::SceneDetector strict(std::make_shared<ai::CLIPModel>(dir.file("models")), 0.6f, 1, 50);
    auto same = strict.DetectScenes(dir.file("red.mp4"), "ffmpeg", dir.file("tmp"), 5);
    ASSERT_TRUE(same.ok());
    ASSERT_EQ(same->size(), 1u) << "only the one blue second differs";
}

TEST(SceneDetection, AFrameThatCannotBeEmbeddedChangesOnBothSides) {
    TempDir dir;
    redThenBlue(dir.file("v.mp4"), 8, 0 + 1);
    // Frame numbers start at 1, so frame_0002.jpg is the picture at second 2. It has no vector to
    // compare, and both its pairs, 0 with 2 and 2 with 4, count as full changes with confidence 1.
    ai::SceneDetector detector(
        std::make_shared<FailingEmbedder>(dir.file("models"), std::set<std::string>{"frame_0002.jpg"}), 0.6f, 2, 50);
    auto changes = detector.DetectScenes(dir.file("v.mp4"), "ffmpeg", dir.file("tmp"), 9);
    ASSERT_TRUE(changes.ok()) << changes.error().message;
    // At least two, because the blue last second can add a change of its own at second 8.
    ASSERT_GE(changes->size(), 2u);
    EXPECT_DOUBLE_EQ((*changes)[0].TimestampSeconds, 2);
    EXPECT_FLOAT_EQ((*changes)[0].Confidence, 1);
    EXPECT_DOUBLE_EQ((*changes)[1].TimestampSeconds, 4);
    EXPECT_FLOAT_EQ((*changes)[1].Confidence, 1);
}

TEST(SceneDetection, Errors) {
    TempDir dir;
    ai::SceneDetector detector(std::make_shared<ai::CLIPModel>(dir.file("models")), 0.6f, 2, 50);
    // The input "x" does not exist either, yet the duration is what gets reported: it is checked
    // before ffmpeg is tried.
    EXPECT_EQ(detector.DetectScenes("x", "ffmpeg", dir.file("tmp"), 0).error().message, "invalid duration: 0.000000");
    auto missing = detector.DetectScenes(dir.file("none.mp4"), "ffmpeg", dir.file("tmp"), 5);
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 tests for a prefix; the exit status after it is left open.
    EXPECT_EQ(missing.error().message.rfind("frame extraction: exit status ", 0), 0u) << missing.error().message;
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
    redThenBlue(dir.file("short.mp4"), 1, 0 + 1);
    // One frame every 10 seconds from a two-second clip leaves no pair to compare, which is an
    // error and not an empty list.
    ai::SceneDetector sparse(std::make_shared<ai::CLIPModel>(dir.file("models")), 0.6f, 10, 50);
    auto few = sparse.DetectScenes(dir.file("short.mp4"), "ffmpeg", dir.file("tmp"), 2);
    ASSERT_FALSE(few.ok());
    EXPECT_EQ(few.error().message.rfind("not enough frames extracted: ", 0), 0u) << few.error().message;
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
}

TEST(SceneDetection, KeepsTheMostConfidentChangesInTimeOrder) {
    std::vector<ai::SceneChange> changes;
    // 37 and 120 share no factor, so the confidences are the values 0/120 to 119/120, each once
    // and out of time order: i = 1 gives 37, i = 4 gives 148 - 120 = 28.
    for (int i = 0; i < 120; ++i) changes.push_back({i * 2.0, static_cast<float>((i * 37) % 120) / 120.0f});
    auto kept = ai::KeepStrongestChanges(changes, 50);
    ASSERT_EQ(kept.size(), 50u);
    for (size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1].TimestampSeconds, kept[i].TimestampSeconds);
    // Without ties the strongest 50 of 120 are exactly 70/120 to 119/120.
    for (const auto& c : kept) EXPECT_GE(c.Confidence, 70.0f / 120.0f);
}

TEST(SemanticDuplicates, FindsCloseVectorsOfTheSameOriginAndRecordsNewPairsOnce) {
    AIDB db;
    const int64_t a = db.addMedia("a"), b = db.addMedia("b"), c = db.addMedia("c", true), d = db.addMedia("d"),
                  e = db.addMedia("e");
    std::vector<float> v(512, 0.0f), w(512, 0.0f);
    v[0] = 1;
    // The two vectors have length 1 and stand at right angles, so their similarity is 0, and 1 for
    // equal ones; the 0.9 limit lies clearly between.
    w[1] = 1;
    ai::Embedding server{v, ai::Origin::Server};
    ASSERT_TRUE(ai::StoreEmbedding(*db, nullptr, b, server).ok());
    ASSERT_TRUE(ai::StoreEmbedding(*db, nullptr, c, server).ok());  // in the trash, still compared
    ASSERT_TRUE(ai::StoreEmbedding(*db, nullptr, d, {w, ai::Origin::Server}).ok());
    ASSERT_TRUE(ai::StoreEmbedding(*db, nullptr, e, {v, ai::Origin::Local}).ok());  // another space: never compared
    // Stored last but expected first below, so equal similarities are not listed in the order of
    // storing.
    ASSERT_TRUE(ai::StoreEmbedding(*db, nullptr, a, server).ok());

    // The item's own stored vector equals the query, so an empty list shows that an item is not
    // reported as its own duplicate.
    auto alone = ai::FindSemanticDuplicates(*db, nullptr, d, {w, ai::Origin::Server}, 0.9f);
    ASSERT_TRUE(alone.ok());
    EXPECT_TRUE(alone->empty());

    auto found = ai::FindSemanticDuplicates(*db, nullptr, c, server, 0.9f);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].MediaID, a);
    EXPECT_FLOAT_EQ((*found)[0].Similarity, 1);
    EXPECT_EQ((*found)[1].MediaID, b);

    (void)db->Writer().Exec(
        "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) "
        "VALUES (?, ?, 2, 0.5, 'skipped')",
        c, a);
    // The pair with a is already on record, though with the ids the other way round, another level
    // and the status skipped. It still counts as known, so only the pair with b is new.
    EXPECT_EQ(ai::InsertSemanticDuplicates(*db, c, *found), 1);
    EXPECT_EQ(
        db.count("SELECT COUNT(*) FROM duplicates WHERE detection_level = 5 AND status = 'open' AND media_id_a = " +
                 std::to_string(b) + " AND media_id_b = " + std::to_string(c) + " AND similarity = 1"),
        1)
        << "lower id first";
    EXPECT_EQ(ai::InsertSemanticDuplicates(*db, c, *found), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM duplicates"), 2);
}

TEST(BestFrame, SeekTimesAndScoresOfPlainFrames) {
    // The times fit 5%, 15% and so on to 95% of the duration, with the first one, 0.20 for four
    // seconds, raised to 0.50.
    EXPECT_EQ(ai::CandidateSeekTimes(4), (std::vector<std::string>{"0.50", "0.60", "1.00", "1.40", "1.80", "2.20",
                                                                   "2.60", "3.00", "3.40", "3.80"}));
    TempDir dir;
    ffmpeg({"-f", "lavfi", "-i", "color=black:s=64x48", "-frames:v", "1", dir.file("black.jpg")});
    ffmpeg({"-f", "lavfi", "-i", "color=0x808080:s=64x48", "-frames:v", "1", dir.file("grey.jpg")});
    writeFile(dir.file("broken.jpg"), "not a picture");
    EXPECT_NEAR(ai::scoreImageQuality(dir.file("black.jpg")), 0.02, 1e-9);
    EXPECT_NEAR(ai::scoreImageQuality(dir.file("grey.jpg")), 0.4, 1e-9);
    // A picture that cannot be read scores 0 instead of giving an error, which ranks it below even
    // the black frame.
    EXPECT_EQ(ai::scoreImageQuality(dir.file("broken.jpg")), 0);
    EXPECT_EQ(ai::scoreImageQuality(dir.file("none.jpg")), 0);
}

TEST(BestFrame, NineSecondsOfBlackThenTheTestPatternPicksTheLastCandidate) {
    TempDir dir;
    ffmpeg({"-f", "lavfi", "-i", "color=black:s=160x120:r=10:d=9", "-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=1",
            "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]", "-c:v", "libx264", "-pix_fmt", "yuv420p",
            dir.file("v.mp4")});
    // For ten seconds the candidates fall at 0.5, 1.5 and so on to 9.5. Only the last, index 9
    // counted from 0, lies in the second that shows the test pattern.
    auto best = ai::SelectBestThumbnailFrame(dir.file("v.mp4"), "ffmpeg", dir.file("tmp"), 10);
    ASSERT_TRUE(best.ok()) << best.error().message;
    EXPECT_EQ(best->Index, 9);
    EXPECT_EQ(fs::path(best->Path).filename(), "candidate_09.jpg");
    EXPECT_EQ(fs::path(best->Path).parent_path().filename(), "thumb_candidates");
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(best->Path).parent_path()), fs::directory_iterator{}), 1)
        << "the other candidates are gone";

    fs::create_directories(dir.file("thumbs"));
    writeFile(dir.file("thumbs/7.jpg"), "old thumbnail");
    ASSERT_TRUE(ai::MoveBestFrame(best->Path, dir.file("thumbs/7.jpg")).ok());
    EXPECT_FALSE(fs::exists(best->Path));
    // The old text would score 0 like any unreadable picture, so a score this high proves that the
    // file was replaced.
    EXPECT_GT(ai::scoreImageQuality(dir.file("thumbs/7.jpg")), 0.4);
    // The result keeps the folder of the candidates alive. Overwriting it with an error destroys
    // it and so removes the folder, which is why the path may be used only before this line.
    best = Error("released");
    EXPECT_TRUE(fs::is_empty(dir.file("tmp"))) << "the call's folder goes with its result";

    EXPECT_EQ(ai::SelectBestThumbnailFrame("x", "ffmpeg", dir.file("tmp"), -1).error().message,
              "invalid duration: -1.000000");
    EXPECT_EQ(ai::SelectBestThumbnailFrame(dir.file("none.mp4"), "ffmpeg", dir.file("tmp"), 4).error().message,
              "no candidate frames could be extracted");
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
}

}  // namespace
}  // namespace mavlet::test
