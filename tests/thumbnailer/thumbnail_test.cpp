/*
 * Drives the thumbnailer directly against throw-away libraries and checks what it leaves behind. A
 * typical test makes a small media file, inserts a row for it, calls a generating method and then
 * compares three things: the file on disk, the thumb_path and phash columns, and the calls that
 * reached ffmpeg. To see or steer those calls a test puts its own runner into the thumbnailer's
 * FFmpeg member before generating; the runners here count, pretend success or hold runs until they
 * overlap. Later tests cover batches, filling in missing hashes, preview clips and the removal of
 * orphaned files.
 */
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "db/writer.h"
#include "fixture.h"
#include "mediatool/ffmpeg_run.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "taskprogress/registry.h"
#include "thumbnailer/phash.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::thumbnailer {
namespace {

using test::Library;

// Only the final files may remain: no temporary names.
void expectNoTempFiles(const std::string& dir) {
    // A folder that does not exist lists as empty and passes as well.
    for (const auto& name : test::listDir(dir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST(Thumbnail, VideoGetsAScaledFrameAndAHash) {
    Library lib;
    test::makeVideo(lib.mediaDir() + "/clip.mp4", 5);
    int64_t id = lib.addMedia("video", "clip.mp4", 5.0);
    auto t = lib.make();
    auto counting = std::make_shared<test::CountingFFmpeg>();
    t->FFmpeg = counting;

    Status st = t->GenerateSingle(id);
    ASSERT_TRUE(st.ok()) << st.error().message;
    // The column holds the bare file name, without the folder.
    EXPECT_EQ(lib.thumbPath(id), strprintf("%lld.jpg", (long long)id));
    // 10 % of 5 s is 0.5 s; frames are never taken before 1 s.
    EXPECT_EQ(counting->log(), std::vector<std::string>{"frame 1.000"});
    image::Image img = test::decodeJPEGFile(lib.thumbFile(id));
    // The 160x120 source is enlarged to a width of 480, and the height follows its 4:3 shape: 480
    // * 120 / 160 = 360.
    EXPECT_EQ(img.width, 480);
    EXPECT_EQ(img.height, 360);
    EXPECT_EQ(test::modeOf(lib.thumbFile(id)), 0644);
    // The stored hash has to equal one computed afresh from the finished JPEG, not from the source
    // frame.
    auto hash = ComputePHash(lib.thumbFile(id));
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(lib.phash(id), *hash);
    // The test pattern is not black, so the top bit of its hash is set and the signed number is
    // negative.
    EXPECT_LT(*hash, 0);
    expectNoTempFiles(lib.dataDir() + "/thumbs");
}

TEST(Thumbnail, PhotosOfEveryFormatIncludingAnimatedGIFs) {
    for (const char* name : {"photo.png", "photo.jpg", "animated.gif"}) {
        SCOPED_TRACE(name);
        // A new library for each format keeps ids and files of one case out of the next.
        Library lib;
        if (std::string(name).ends_with(".gif")) {
            // Ten frames: the thumbnail takes one of them.
            test::makeClip(lib.mediaDir() + "/" + name, {.seconds = 1, .size = "640x480", .tone = false, .codecs = {}});
        } else {
            test::makeImage(lib.mediaDir() + "/" + name, 640, 480);
        }
        // This row stores an absolute path, while most rows in these tests are relative to the
        // media root; both forms must lead to the source.
        int64_t id = lib.addMedia("photo", lib.mediaDir() + "/" + name, std::nullopt);
        Status st = lib.make()->GenerateSingle(id);
        ASSERT_TRUE(st.ok()) << st.error().message;
        image::Image img = test::decodeJPEGFile(lib.thumbFile(id));
        EXPECT_EQ(img.width, 480);
        EXPECT_EQ(img.height, 360);
        EXPECT_TRUE(lib.phash(id).has_value());
    }
}

TEST(Thumbnail, AVideoShorterThanTheSeekPointGetsItsFirstFrame) {
    Library lib;
    test::makeVideo(lib.mediaDir() + "/short.mp4", 1);
    int64_t id = lib.addMedia("video", "short.mp4", 1.0);
    auto t = lib.make();
    auto counting = std::make_shared<test::CountingFFmpeg>();
    t->FFmpeg = counting;
    Status st = t->GenerateSingle(id);
    ASSERT_TRUE(st.ok()) << st.error().message;
    // 10 % of 1 s is 0.1 s, raised to the minimum of 1 s, which is already the end of this clip.
    // That attempt gives no picture, so a second one takes the frame at 0.
    EXPECT_EQ(counting->log(), (std::vector<std::string>{"frame 1.000", "frame 0.000"}));
    EXPECT_EQ(lib.thumbPath(id), strprintf("%lld.jpg", (long long)id));
    EXPECT_GT(std::filesystem::file_size(lib.thumbFile(id)), 0u);
}

// Reports success without leaving a usable file, as ffmpeg does after a seek
// past the end.
class SilentFFmpeg : public test::CountingFFmpeg {
public:
    // writeEmpty chooses between the two ways to have no output: a file of zero bytes, or no file
    // at all.
    explicit SilentFFmpeg(bool writeEmpty) : writeEmpty_(writeEmpty) {}
    Status ExtractFrame(const std::string&, const std::string& out, double, const std::string&) override {
        return pretend(out);
    }
    Status GeneratePhoto(const std::string&, const std::string& out, const std::string&) override {
        return pretend(out);
    }
    Status GenerateClip(const std::string&, const std::string& out, double, double, int64_t,
                        const std::string&) override {
        return pretend(out);
    }

private:
    // Raises the inherited counter but writes no log entry, and the real ffmpeg is not run.
    Status pretend(const std::string& out) {
        ++calls;
        if (writeEmpty_) test::writeFile(out, "");
        return OkStatus();
    }
    bool writeEmpty_;
};

TEST(Thumbnail, ASuccessfulRunWithoutOutputStoresNothing) {
    // Both forms must be treated alike: a check for mere existence would accept the empty file.
    for (bool writeEmpty : {false, true}) {
        SCOPED_TRACE(writeEmpty ? "empty file" : "no file");
        Library lib;
        test::makeVideo(lib.mediaDir() + "/v.mp4", 2);
        test::makeImage(lib.mediaDir() + "/p.png");
        int64_t video = lib.addMedia("video", "v.mp4", 2.0);
        int64_t photo = lib.addMedia("photo", "p.png", std::nullopt);
        auto t = lib.make();
        t->FFmpeg = std::make_shared<SilentFFmpeg>(writeEmpty);
        for (int64_t id : {video, photo}) {
            Status st = t->GenerateSingle(id);
            ASSERT_FALSE(st.ok());
            // The code tells a run that ended well without output from one that ffmpeg itself
            // reported as failed.
            EXPECT_EQ(st.error().code, mediatool::kNoOutput) << st.error().message;
            // With the column still NULL the item remains due, so a later run can try it again.
            EXPECT_FALSE(lib.thumbPath(id).has_value());
            EXPECT_FALSE(test::exists(lib.thumbFile(id)));
        }
        // Preview clips follow the same rule: no output means an error and no file under the final
        // name.
        auto preview = t->GeneratePreviewClip(video);
        ASSERT_FALSE(preview.ok());
        EXPECT_FALSE(test::exists(lib.previewFile(video)));
        expectNoTempFiles(lib.dataDir() + "/thumbs");
        expectNoTempFiles(lib.dataDir() + "/previews");
    }
}

TEST(Thumbnail, FailuresLeaveTheRowDue) {
    Library lib;
    test::writeFile(lib.mediaDir() + "/broken.mp4", "this is not a video");
    int64_t broken = lib.addMedia("video", "broken.mp4", 10.0);
    int64_t trashed = lib.addMedia("photo", "gone.png", std::nullopt);
    lib.trash(trashed);
    auto t = lib.make();

    Status st = t->GenerateSingle(broken);
    ASSERT_FALSE(st.ok());
    // The message begins with the exit status of ffmpeg, so here the failure comes from the real
    // program, not from a check before it.
    EXPECT_EQ(st.error().message.rfind("ffmpeg: exit status", 0), 0u) << st.error().message;
    EXPECT_FALSE(lib.thumbPath(broken).has_value());
    EXPECT_FALSE(test::exists(lib.thumbFile(broken)));

    // A trashed row counts as absent: it gives the same not-found error as an id without a row.
    for (int64_t id : {trashed, int64_t{4242}}) {
        Status missing = t->GenerateSingle(id);
        ASSERT_FALSE(missing.ok());
        EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message;
    }
}

TEST(Thumbnail, AnExistingThumbnailIsReusedOnlyWhenTheRowNamesIt) {
    Library lib;
    test::makeImage(lib.mediaDir() + "/p.png", 320, 240);
    int64_t id = lib.addMedia("photo", "p.png", std::nullopt);
    auto t = lib.make();
    auto counting = std::make_shared<test::CountingFFmpeg>();
    t->FFmpeg = counting;
    ASSERT_TRUE(t->GenerateSingle(id).ok());
    ASSERT_EQ(counting->count(), 1);

    // The row names the file and the file is there, so the second call is answered without a run.
    ASSERT_TRUE(t->GenerateSingle(id).ok());
    EXPECT_EQ(counting->count(), 1) << "reused without ffmpeg";

    // The same file with the column cleared is stale and made again.
    test::writeFile(lib.thumbFile(id), "stale bytes");
    // The bytes just written are no JPEG, so the decode below succeeds only if the file was made
    // again.
    ASSERT_TRUE(lib.db->Writer().Exec("UPDATE media SET thumb_path = NULL WHERE id = ?", id).ok());
    ASSERT_TRUE(t->GenerateSingle(id).ok());
    EXPECT_EQ(counting->count(), 2);
    EXPECT_EQ(test::decodeJPEGFile(lib.thumbFile(id)).width, 480);

    // Without its source (a root offline) nothing can be made again, so the
    // thumbnail there is kept, even when the column was cleared.
    std::filesystem::rename(lib.mediaDir(), lib.dir.file("media-offline"));
    // Clearing the column rules out plain reuse, so the call has to look for the source and finds
    // its root gone.
    ASSERT_TRUE(lib.db->Writer().Exec("UPDATE media SET thumb_path = NULL WHERE id = ?", id).ok());
    Status offline = t->GenerateSingle(id);
    ASSERT_FALSE(offline.ok());
    EXPECT_EQ(offline.error().code, kRootOffline) << offline.error().message;
    // The count stays at 2: ffmpeg is not even started for an offline root, and the file made
    // before is left as it was.
    EXPECT_EQ(counting->count(), 2);
    EXPECT_EQ(test::decodeJPEGFile(lib.thumbFile(id)).width, 480);
}

TEST(Thumbnail, BatchesRunUntilEveryDueItemWasTried) {
    Library lib;
    std::vector<int64_t> photos;
    for (int i = 0; i < 8; ++i) {
        std::string name = strprintf("p%d.png", i);
        test::makeImage(lib.mediaDir() + "/" + name, 64, 48);
        photos.push_back(lib.addMedia("photo", name, std::nullopt));
        // Inserted in the middle, at index 4, so that good photos come both before and after the
        // failing one.
        if (i == 3) photos.push_back(lib.addMedia("photo", "missing.png", std::nullopt));  // fails
    }
    const int64_t failing = photos[4];
    // Its source p0.png exists, so only being trashed keeps this row out of the batch.
    int64_t trashed = lib.addMedia("photo", "p0.png", std::nullopt);
    lib.trash(trashed);

    taskprogress::Registry& reg = lib.taskRuns.tasks;
    // Both tasks are running at once, so the test can see which of them receives the progress.
    reg.Start("scan_thumbs", "thumbnails", "scan", 0);
    reg.Start("regen_thumbs", "thumbnails", "regen", 0);
    Options opts;
    // Nine due items in batches of three need several rounds. The failing row is still due after
    // its round, yet it must not be picked again within the same run.
    opts.batchSize = 3;
    auto t = lib.make(opts);

    auto made = t->GenerateAll(ThumbnailMode::OnlyMissing);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->made, 8);
    // Eight made and one failed give nine; the trashed row is in neither number.
    EXPECT_EQ(made->Message(), "1 of 9 not made: 1 source could not be read");
    for (int64_t id : photos) {
        if (id == failing) continue;
        EXPECT_EQ(lib.thumbPath(id), strprintf("%lld.jpg", (long long)id));
        EXPECT_TRUE(lib.phash(id).has_value());
    }
    EXPECT_FALSE(lib.thumbPath(failing).has_value());
    EXPECT_FALSE(lib.thumbPath(trashed).has_value());

    // Progress went to the regeneration task, which wins over the scan.
    for (const auto& task : reg.All()) {
        if (task.ID == "regen_thumbs") {
            // The failed item counts as progress too, otherwise the task would stop at 8 of 9.
            EXPECT_EQ(task.Current, 9);
            EXPECT_EQ(task.Total, 9);
        } else {
            EXPECT_EQ(task.Current, 0);
        }
    }

    // The failing item is tried again by the next run, once.
    auto again = t->GenerateAll(ThumbnailMode::OnlyMissing);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->made, 0);
    // Only the failing row is left: the eight made before are no longer due.
    EXPECT_EQ(again->due(), 1);
}

// Holds each photo run until `width` runs are inside at once (or a while has
// passed), and records the most that ever were.
class OverlapFFmpeg : public test::CountingFFmpeg {
public:
    explicit OverlapFFmpeg(int width) : width_(width) {}
    Status GeneratePhoto(const std::string& in, const std::string& out, const std::string& scale) override {
        {
            // The lock covers only the counting and the wait. The real run below happens without
            // it, or the runs could not overlap.
            std::unique_lock lk(m_);
            peak_ = std::max(peak_, ++inside_);
            cv_.notify_all();
            // The time limit lets a pool narrower than width_ end with a low peak instead of
            // waiting for ever.
            cv_.wait_for(lk, std::chrono::seconds(20), [&] { return inside_ >= width_ || released_; });
            released_ = true;  // the batch's last runs need not wait for company
        }
        Status st = CountingFFmpeg::GeneratePhoto(in, out, scale);
        // Leaving is counted only after the real run, so a run beyond the limit would still meet
        // the others inside and raise the peak.
        std::lock_guard lk(m_);
        --inside_;
        return st;
    }
    int peak() {
        std::lock_guard lk(m_);
        return peak_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int width_, inside_ = 0, peak_ = 0;
    bool released_ = false;
};

TEST(Thumbnail, BatchesRunOnABoundedPoolAndMakeTheSameFiles) {
    Library lib;
    std::vector<int64_t> photos;
    for (int i = 0; i < 9; ++i) {
        std::string name = strprintf("p%d.png", i);
        test::makeImage(lib.mediaDir() + "/" + name, 64, 48);
        photos.push_back(lib.addMedia("photo", name, std::nullopt));
    }
    Options opts;
    opts.workers = 3;
    auto t = lib.make(opts);
    auto overlap = std::make_shared<OverlapFFmpeg>(3);
    t->FFmpeg = overlap;
    auto made = t->GenerateAll(ThumbnailMode::OnlyMissing);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->made, 9);
    // An exact 3 proves both halves: fewer would mean that the workers did not run side by side,
    // more that the limit did not hold.
    EXPECT_EQ(overlap->peak(), 3) << "three at once, never more";
    for (int64_t id : photos) {
        EXPECT_EQ(lib.thumbPath(id), strprintf("%lld.jpg", (long long)id));
        EXPECT_EQ(test::decodeJPEGFile(lib.thumbFile(id)).width, 480);
        EXPECT_TRUE(lib.phash(id).has_value());
    }
    expectNoTempFiles(lib.dataDir() + "/thumbs");
}

// Four rows, of which one qualifies: a has a thumbnail and no hash, b already has a hash, the
// third has a thumbnail that cannot be decoded, and the last has none.
TEST(Thumbnail, ComputeAllPHashesFillsTheMissingOnes) {
    Library lib;
    int64_t a = lib.addMedia("photo", "a.png", std::nullopt);
    int64_t b = lib.addMedia("photo", "b.png", std::nullopt);
    int64_t pngNamedJpg = lib.addMedia("photo", "c.png", std::nullopt);
    int64_t noThumb = lib.addMedia("photo", "d.png", std::nullopt);
    image::Image img(40, 30);
    std::fill(img.rgb.begin(), img.rgb.end(), 120);
    for (int64_t id : {a, b}) {
        ASSERT_TRUE(image::WriteJPEGFile(img, lib.thumbFile(id), 90, 0644).ok());
        ASSERT_TRUE(lib.db->Writer()
                        .Exec("UPDATE media SET thumb_path = ? WHERE id = ?", strprintf("%lld.jpg", (long long)id), id)
                        .ok());
    }
    // The grey picture itself would hash to a negative number, so a 7 that survives shows that b
    // was not computed again.
    ASSERT_TRUE(lib.db->Writer().Exec("UPDATE media SET phash = 7 WHERE id = ?", b).ok());
    // PNG bytes under a .jpg name: the extension selects the JPEG decoder, which rejects them.
    std::filesystem::copy_file(mavlet::test::SourceDir() + "/tests/thumbnailer/data/phash_gradient.png",
                               lib.thumbFile(pngNamedJpg));
    ASSERT_TRUE(lib.db->Writer()
                    .Exec("UPDATE media SET thumb_path = ? WHERE id = ?", strprintf("%lld.jpg", (long long)pngNamedJpg),
                          pngNamedJpg)
                    .ok());

    auto stored = lib.make()->ComputeAllPHashes();
    ASSERT_TRUE(stored.ok());
    // Counts the hashes stored. The undecodable thumbnail is left without one and does not make
    // the whole call fail.
    EXPECT_EQ(*stored, 1);
    EXPECT_EQ(lib.phash(a), ComputePHash(lib.thumbFile(a)).value());
    EXPECT_EQ(lib.phash(b), 7);
    EXPECT_FALSE(lib.phash(pngNamedJpg).has_value());
    EXPECT_FALSE(lib.phash(noThumb).has_value());
}

TEST(PreviewClip, CutsOnceAndReusesWhileCurrent) {
    Library lib;
    test::makeVideo(lib.mediaDir() + "/v.mp4", 12);
    int64_t id = lib.addMedia("video", "v.mp4", 12.0);
    auto t = lib.make();
    auto counting = std::make_shared<test::CountingFFmpeg>();
    t->FFmpeg = counting;

    auto name = t->GeneratePreviewClip(id);
    ASSERT_TRUE(name.ok()) << name.error().message;
    EXPECT_EQ(*name, strprintf("%lld.mp4", (long long)id));
    // 12 s is shorter than 1.5 x 10 s: 60 % of the video from 10 %.
    EXPECT_EQ(counting->log(), std::vector<std::string>{"clip 1.200 7.200"});
    // The source has ten frames a second, so the tolerance amounts to about three frames.
    EXPECT_NEAR(test::probeDuration(lib.previewFile(id)), 7.2, 0.35);

    ASSERT_TRUE(t->GeneratePreviewClip(id).ok());
    EXPECT_EQ(counting->count(), 1) << "a clip newer than the row is kept";

    // A row dated far in the future is newer than any file written now, which makes the clip stale
    // without waiting or touching the file.
    ASSERT_TRUE(lib.db->Writer().Exec("UPDATE media SET created_at = '2999-01-01T00:00:00Z' WHERE id = ?", id).ok());
    ASSERT_TRUE(t->GeneratePreviewClip(id).ok());
    EXPECT_EQ(counting->count(), 2) << "a clip older than the row is stale";
    expectNoTempFiles(lib.dataDir() + "/previews");
}

TEST(PreviewClip, LengthAndStart) {
    // From 15 s on the clip has its full 10 s, so 20 s gives 10 s from 2.0. For 2 s the length is
    // 60 %, or 1.2 s, and 2 - 1.2 = 0.8 is the latest start at which it still fits.
    struct Case {
        double duration;
        std::string want;
    };
    // The last case would start after the end of the video; it is moved so
    // the clip fits.
    for (const Case& c : {Case{20, "clip 2.000 10.000"}, Case{12, "clip 1.200 7.200"}, Case{2, "clip 0.800 1.200"}}) {
        SCOPED_TRACE(c.duration);
        Library lib;
        test::makeVideo(lib.mediaDir() + "/v.mp4", c.duration, "64x48");
        int64_t id = lib.addMedia("video", "v.mp4", c.duration);
        auto t = lib.make();
        auto counting = std::make_shared<test::CountingFFmpeg>();
        t->FFmpeg = counting;
        auto name = t->GeneratePreviewClip(id);
        ASSERT_TRUE(name.ok()) << name.error().message;
        EXPECT_EQ(counting->log(), std::vector<std::string>{c.want});
        EXPECT_GT(test::probeDuration(lib.previewFile(id)), 0);
    }
}

TEST(PreviewClip, RowsWithoutDurationOrWithoutRow) {
    Library lib;
    // Start and length are both worked out from the duration, so a row without one yields no clip.
    int64_t noDuration = lib.addMedia("video", "v.mp4", std::nullopt);
    auto t = lib.make();
    EXPECT_FALSE(t->GeneratePreviewClip(noDuration).ok());
    auto missing = t->GeneratePreviewClip(999);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().isNotFound());
}

// The ids are set by hand so that they match the file names below: 4 is live, 5 is trashed, and
// 999 has no row.
TEST(CleanOrphaned, RemovesOnlyFilesOfIdsWithoutRows) {
    Library lib;
    int64_t live = lib.addMedia("photo", "a.png", std::nullopt, 4);
    int64_t trashed = lib.addMedia("photo", "b.png", std::nullopt, 5);
    lib.trash(trashed);
    const std::string thumbs = lib.dataDir() + "/thumbs/";
    const std::string previews = lib.dataDir() + "/previews/";
    // Names such as person_3.jpg, marker_4_12.jpg and abc.jpg are not a bare id with an extension,
    // so they must be left alone whatever rows exist.
    for (const std::string& f : {thumbs + "4.jpg", thumbs + "5.jpg", thumbs + "999.jpg", thumbs + "person_3.jpg",
                                 thumbs + "marker_4_12.jpg", thumbs + "abc.jpg", previews + "999.mp4",
                                 previews + "4.mp4", thumbs + ".8.tmp-old.jpg", thumbs + ".9.tmp-new.jpg"}) {
        test::writeFile(f, "x");
    }
    // No row has the id 12, but this is a folder and not a picture, so it stays.
    std::filesystem::create_directories(thumbs + "12");
    // An interrupted run's temporary file, two days old.
    struct utimbuf old {
        ::time(nullptr) - 2 * 86400, ::time(nullptr) - 2 * 86400
    };
    ::utime((thumbs + ".8.tmp-old.jpg").c_str(), &old);

    // The three are 999.jpg, 999.mp4 and the two-day-old temporary file. The fresh temporary file
    // stays, as a run could still be writing it, and 5.jpg stays because a trashed item still has
    // its row.
    EXPECT_EQ(lib.make()->CleanOrphaned(), 3);
    EXPECT_EQ(test::listDir(thumbs), (std::vector<std::string>{".9.tmp-new.jpg", "12", "4.jpg", "5.jpg", "abc.jpg",
                                                               "marker_4_12.jpg", "person_3.jpg"}));
    EXPECT_EQ(test::listDir(previews), std::vector<std::string>{"4.mp4"});
    (void)live;
}

}  // namespace
}  // namespace mavlet::thumbnailer
