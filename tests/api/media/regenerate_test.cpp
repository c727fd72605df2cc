/*
 * Drives the routes that remake thumbnails, preview clips and trickplay sheets, and checks the
 * files, database rows and task entries they leave. A bulk request answers at once and its work
 * goes on in a task, so the bulk tests note the time, post, wait with waitTask and then look at
 * the outcome. The fixtures differ in what makeThumbnailer supplies: the real thumbnailer, one
 * with batches of a single item, one whose runner starts no ffmpeg, or a recorder that makes
 * nothing. Files holding "old" show what a run left alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/routes.h"
#include "http/test_server.h"
#include "platform/text.h"
#include "api/stream_fixture.h"
#include "support/media_fixtures.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using api::test::StreamRoutesTest;
using taskprogress::Clock;
using taskprogress::TaskStatus;

namespace {

// The full reply of an accepted bulk request, closing newline included; it says nothing about how
// the run ends.
const std::string kStarted = "{\"status\":\"regeneration_started\"}\n";

bool isJPEG(const std::string& path) { return mavlet::test::readFile(path).rfind("\xFF\xD8", 0) == 0; }

// Records what the routes ask for; GenerateAll can be held until released.
class RecordingThumbs : public thumbnailer::Service {
public:
    // The database handle is there so that GenerateAllTrickplay can look at the table at the
    // moment it is called.
    explicit RecordingThumbs(db::DB db) : db_(std::move(db)) {}

    // Announces its entry, then stays inside while hold is set. Waiting on the condition variable
    // gives up mu, so a second call could enter meanwhile, and maxInside would then read 2 instead
    // of 1.
    Result<thumbnailer::Tally> GenerateAll(thumbnailer::ThumbnailMode) override {
        std::unique_lock lock(mu);
        ++allCalls;
        ++inside;
        maxInside = std::max(maxInside, inside);
        // Wakes waitInside, which sleeps on the same condition variable as the held calls.
        changed.notify_all();
        // When hold is false the predicate is true at once and the call passes straight through.
        changed.wait(lock, [&] { return !hold; });
        --inside;
        // Checked after the hold, so a held run can still be made to fail.
        if (failAll) return Error("selection failed");
        return thumbnailer::Tally{.made = 7};
    }
    // Besides the mode, it notes how many rows have no trickplay reference at the time of the
    // call. A route that cleared the references before starting the run would show up here as a
    // count above 0.
    Result<thumbnailer::Tally> GenerateAllTrickplay(thumbnailer::TrickplayMode mode) override {
        std::lock_guard lock(mu);
        modes.push_back(mode);
        auto cleared = db_->QueryInt("SELECT COUNT(*) FROM media WHERE trickplay_path IS NULL");
        // A failed query gives -1, which cannot be mistaken for the 0 that the tests expect.
        nullTrickplayAtCall = cleared.ok() ? cleared->value_or(-1) : -1;
        return thumbnailer::Tally{.made = 3};
    }
    // This and the other one-line overrides report success without making a file, so a test on
    // this recorder must not look for output on disk.
    Result<std::string> GeneratePreviewClip(int64_t) override { return std::string("x.mp4"); }
    Result<std::string> RemakePreviewClip(int64_t) override { return std::string("x.mp4"); }
    Status GenerateSingle(int64_t) override { return OkStatus(); }
    Status RemakeSingle(int64_t) override { return OkStatus(); }
    // Keeps the ids in the order of the calls, which the test compares with the order in the
    // request.
    Status GenerateSingleTrickplay(int64_t id) override {
        std::lock_guard lock(mu);
        singleTrickplay.push_back(id);
        return OkStatus();
    }
    Result<int64_t> ComputeAllPHashes() override { return int64_t{0}; }

    // Returns false if fewer than n calls are inside GenerateAll after ten seconds. It is of use
    // only while hold is set, since otherwise a call may have left again before the check.
    bool waitInside(int n) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, [&] { return inside >= n; });
    }
    // hold stays false afterwards, so later calls are not stopped either.
    void release() {
        std::lock_guard lock(mu);
        hold = false;
        changed.notify_all();
    }

    // Guards the fields below once a run can be under way. The tests set hold and failAll before
    // they post, when no run is there to read them.
    std::mutex mu;
    std::condition_variable changed;
    bool hold = false;
    bool failAll = false;
    int allCalls = 0, inside = 0, maxInside = 0;
    int64_t nullTrickplayAtCall = -1;
    std::vector<thumbnailer::TrickplayMode> modes;
    std::vector<int64_t> singleTrickplay;

private:
    db::DB db_;
};

// Adds items together with their derived files, and finds those files again by id. For an item
// with id 5 they are 5.jpg in the thumbnail folder, 5.mp4 in the preview folder, and 5.jpg and
// 5.vtt under trickplay in the data directory.
class RegenerateTest : public StreamRoutesTest {
protected:
    // Photos with an old stand-in thumbnail each.
    int64_t addPhoto(const std::string& name, bool withThumb = true) {
        // The source is a real picture, so a remake can succeed unless the test removes the file.
        mavlet::test::makeImage(media.file(name));
        const int64_t id = addMedia(name, "photo");
        if (withThumb) {
            const std::string thumb = strprintf("%lld.jpg", static_cast<long long>(id));
            // File and column are set together, so the item counts as having a thumbnail both on
            // disk and in its row.
            mavlet::test::writeFile(cfg->ThumbDir() + "/" + thumb, "old");
            exec(strprintf("UPDATE media SET thumb_path = '%s' WHERE id = %lld", thumb.c_str(),
                           static_cast<long long>(id)));
        }
        return id;
    }
    std::string thumbFile(int64_t id) { return cfg->ThumbDir() + strprintf("/%lld.jpg", static_cast<long long>(id)); }
    std::string previewFile(int64_t id) {
        return cfg->PreviewDir() + strprintf("/%lld.mp4", static_cast<long long>(id));
    }
    std::string trickFile(int64_t id, const char* ext) {
        return cfg->DataDir + strprintf("/trickplay/%lld.%s", static_cast<long long>(id), ext);
    }

    // Each derived file of the item holds "old", its references are set, and
    // its clip is older than its row, so that a remake of clips takes it for
    // stale.
    void giveOldFiles(int64_t id) {
        for (const std::string& file : {thumbFile(id), previewFile(id), trickFile(id, "jpg"), trickFile(id, "vtt")}) {
            mavlet::test::writeFile(file, "old");
        }
        // A year back is well before the row was made, whatever the resolution of the file times.
        std::filesystem::last_write_time(previewFile(id),
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
        // SQLite joins the id and the ending itself, so the row with id 5 gets 5.jpg and 5.vtt.
        exec(strprintf("UPDATE media SET thumb_path = id || '.jpg', trickplay_path = id || '.vtt' WHERE id = %lld",
                       static_cast<long long>(id)));
    }

    // The task as GET /api/tasks/progress lists it; null when it is not listed.
    nlohmann::json listedTask(const std::string& id) {
        // Goes through the route rather than the registry, so it also covers how a task is turned
        // into JSON.
        for (const auto& t : parse(get("/api/tasks/progress"))) {
            if (t["id"] == id) return t;
        }
        // Gives a JSON null. Calling value() on that throws, so a test that reads fields of an
        // unlisted task fails there.
        return nullptr;
    }
};

// A second media root on a drive that is unplugged once its files are in the
// library: its folder is gone until the drive comes back.
struct UnpluggedRoot {
    explicit UnpluggedRoot(config::Config& cfg, const std::string& firstRoot) : root(drive.file("videos")) {
        std::filesystem::create_directories(root);
        // Both folders are configured as roots, and stay so after unplug: the second root is then
        // known but absent.
        cfg.MediaPaths.set({firstRoot, root});
    }
    // Renaming takes the whole folder away in one step, files included, and leaves the configured
    // path pointing at nothing.
    void unplug() { std::filesystem::rename(root, root + ".unplugged"); }

    // Declared before root because root's initializer asks it for a path, and members are built in
    // the order of their declaration.
    mavlet::test::TempDir drive;
    std::string root;
};

// With one item to a batch, a library of three photos already takes several batches, so a full run
// has to carry its position from one batch to the next.
class RegenerateBatchTest : public RegenerateTest {
protected:
    std::shared_ptr<thumbnailer::Service> makeThumbnailer() override {
        return std::make_shared<thumbnailer::Thumbnailer>(taskRuns.tasks, db, cfg, "",
                                                          thumbnailer::Options{.batchSize = 1});
    }
};

// Swaps in the recorder, for tests about which calls a route makes rather than about files.
class RegenerateRecordedTest : public RegenerateTest {
protected:
    std::shared_ptr<thumbnailer::Service> makeThumbnailer() override {
        // The fixture's own pointer lets a test set the flags and read the records of the very
        // object that the routes use.
        thumbs = std::make_shared<RecordingThumbs>(db);
        return thumbs;
    }
    std::shared_ptr<RecordingThumbs> thumbs;
};

// Counts the ffmpeg runs the real thumbnailer asks for, and makes none.
class CountingRunner : public thumbnailer::FFmpegRunner {
public:
    // This and the other overrides end in ran(), so the count covers every kind of ffmpeg work a
    // run can ask for.
    Status ExtractFrame(const std::string&, const std::string&, double, const std::string&) override { return ran(); }
    Status ExtractFrames(const std::string&, const std::string&, const std::string&) override { return ran(); }
    Status GenerateClip(const std::string&, const std::string&, double, double, int64_t, const std::string&) override {
        return ran();
    }
    Status GeneratePhoto(const std::string&, const std::string&, const std::string&) override { return ran(); }
    std::atomic<int> runs{0};

private:
    // Fails as well as counts, so no caller can take a file for made when none was written.
    Status ran() {
        ++runs;
        return Error("ffmpeg is not run here");
    }
};

// Runs the real thumbnailer, with its own selection and database work, and replaces only the part
// that would start ffmpeg.
class RegenerateCountedTest : public RegenerateTest {
protected:
    std::shared_ptr<thumbnailer::Service> makeThumbnailer() override {
        auto made = std::make_shared<thumbnailer::Thumbnailer>(taskRuns.tasks, db, cfg, "");
        // Set before the service is handed over, so no run can start with the usual runner.
        made->FFmpeg = runner;
        return made;
    }
    // Held by the fixture too, so that the test can read the count after the run.
    std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>();
};

}  // namespace

TEST_F(RegenerateTest, ThumbnailsOfTheListedIDsAreRemadeWhateverOnlyMissingSays) {
    const int64_t a = addPhoto("a.png"), b = addPhoto("b.png"), untouched = addPhoto("c.png");
    // Taken before the request, so that waitTask can tell this run from an earlier one with the
    // same task id.
    const auto since = Clock::now();
    // Capturing starts before the request because the run may log at once, and ends only after the
    // task is over.
    testing::internal::CaptureStderr();
    // 9999 is the id of no item, and only_missing is set although a and b both have thumbnails:
    // the list has to win over the flag.
    auto r = post("/api/thumbnails/regenerate", strprintf("{\"ids\":[%lld,%lld,9999],\"only_missing\":true}",
                                                          static_cast<long long>(a), static_cast<long long>(b)));
    EXPECT_EQ(r.body, kStarted);
    auto task = waitTask("regen_thumbs", since);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(task);
    // One item that cannot be made is enough for the task to end in error, even though the other
    // two were made. Current still reaches 3, because a failed item counts as dealt with.
    EXPECT_EQ(task->Status, TaskStatus::Error);
    EXPECT_EQ(task->Message, "1 of 3 not made: 1 trashed or not in the library");
    EXPECT_EQ(task->Type, "thumbnails");
    EXPECT_EQ(task->Label, "Regenerating Thumbnails");
    EXPECT_EQ(task->Total, 3);
    EXPECT_EQ(task->Current, 3);
    EXPECT_NE(log.find("Thumb regen error for 9999"), std::string::npos) << log;
    for (int64_t id : {a, b}) {
        EXPECT_TRUE(isJPEG(thumbFile(id))) << id;
        EXPECT_EQ(column(id, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(id)));
    }
    EXPECT_EQ(mavlet::test::readFile(thumbFile(untouched)), "old");
}

TEST_F(RegenerateTest, OnlyMissingMakesTheMissingThumbnailsAndClearsNothing) {
    // The first photo has a file and a reference, the second has neither; only the second is to be
    // made.
    const int64_t kept = addPhoto("kept.png"), missing = addPhoto("missing.png", false);
    const auto since = Clock::now();
    EXPECT_EQ(post("/api/thumbnails/regenerate", "{\"only_missing\":true}").body, kStarted);
    auto task = waitTask("regen_thumbs", since);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Done);
    EXPECT_EQ(mavlet::test::readFile(thumbFile(kept)), "old");
    EXPECT_TRUE(isJPEG(thumbFile(missing)));
    EXPECT_EQ(column(missing, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(missing)));
}

TEST_F(RegenerateBatchTest, FullModeRemakesEveryLiveThumbnailAcrossBatches) {
    const int64_t ids[] = {addPhoto("1.png"), addPhoto("2.png"), addPhoto("3.png")};
    // Has a thumbnail and a readable source like the others, so only its place in the trash can
    // keep it out of the run.
    const int64_t trashed = addPhoto("t.png");
    exec(strprintf("UPDATE media SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = %lld",
                   static_cast<long long>(trashed)));
    const auto since = Clock::now();
    testing::internal::CaptureStderr();
    // A body that does not parse is not refused here: it counts as no options given, which means a
    // full remake.
    EXPECT_EQ(post("/api/thumbnails/regenerate", "not even json").body, kStarted);
    auto task = waitTask("regen_thumbs", since);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Done);
    // Three live photos at one to a batch; the trashed one is not in the count.
    EXPECT_EQ(task->Current, 3);
    EXPECT_NE(log.find("Thumbnails regenerated: 3"), std::string::npos) << log;
    for (int64_t id : ids) {
        EXPECT_TRUE(isJPEG(thumbFile(id))) << id;
        EXPECT_EQ(column(id, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(id)));
    }
    // The trash keeps showing its thumbnail.
    EXPECT_EQ(column(trashed, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(trashed)));
    EXPECT_EQ(mavlet::test::readFile(thumbFile(trashed)), "old");
}

// The item page remakes one file through the list of ids. A source that
// cannot be read (gone, or not a picture ffmpeg can read) leaves the old file
// and its reference in place, and the task ends failed saying why.
TEST_F(RegenerateTest, AListedRemakeWhoseSourceCannotBeReadKeepsTheOldFileAndSaysWhy) {
    // Each route is tried with both kinds of unreadable source: a file that does not exist, and
    // one that ffmpeg cannot read as a video.
    const struct {
        const char* route;
        const char* task;
        bool sourceGone;
    } cases[] = {
        {"/api/thumbnails/regenerate", "regen_thumbs", true},
        {"/api/thumbnails/regenerate", "regen_thumbs", false},
        {"/api/previews/regenerate", "regen_previews", true},
        {"/api/previews/regenerate", "regen_previews", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + (c.sourceGone ? " source gone" : " source unreadable"));
        // The counter gives each case a file name of its own, case1.mp4 to case4.mp4, so a file
        // written for one case cannot serve as the source of another.
        const std::string name = strprintf("case%d.mp4", ++n);
        if (!c.sourceGone) mavlet::test::writeFile(media.file(name), "not a video at all");
        // Eleven seconds is past the five that a preview needs, so the length of the video cannot
        // be why its old clip stays.
        const int64_t id = addMedia(name, "video", 11);
        giveOldFiles(id);
        const auto since = Clock::now();
        EXPECT_EQ(post(c.route, strprintf("{\"ids\":[%lld]}", static_cast<long long>(id))).body, kStarted);
        auto task = waitTask(c.task, since);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->Status, TaskStatus::Error);
        // Both kinds of source are reported in the same words.
        EXPECT_EQ(task->Message, "1 of 1 not made: 1 source could not be read");
        EXPECT_EQ(task->Current, 1);
        EXPECT_EQ(task->Total, 1);
        // Both files are checked whichever route ran, so a run that touched the other kind of file
        // would show too.
        EXPECT_EQ(mavlet::test::readFile(thumbFile(id)), "old");
        EXPECT_EQ(mavlet::test::readFile(previewFile(id)), "old");
        EXPECT_EQ(column(id, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(id)));
        const auto listed = listedTask(c.task);
        EXPECT_EQ(listed.value("status", ""), "error") << listed;
        EXPECT_EQ(listed.value("message", ""), "1 of 1 not made: 1 source could not be read") << listed;
    }
}

// "Remake all" over a library with a video whose file does not read and one
// on an unplugged drive: the one good video gets new files, the other two
// keep their old ones (no ffmpeg run for the drive's), and the task ends
// failed saying how many were not made and why.
TEST_F(RegenerateTest, RemakeAllKeepsWhatItCannotMakeAndSaysWhy) {
    // Configures the second root, which is still present at this point, so that the clip below can
    // be written to it.
    UnpluggedRoot drive(*cfg, media.path());
    mavlet::test::makeClip(media.file("good.mp4"), 11);
    mavlet::test::writeFile(media.file("bad.mp4"), "not a video at all");
    mavlet::test::makeClip(drive.root + "/away.mp4", 11);
    const int64_t good = addMedia("good.mp4", "video", 11);
    const int64_t bad = addMedia("bad.mp4", "video", 11);
    const int64_t away = addMedia(drive.root + "/away.mp4", "video", 11);
    // The derived files lie in the data directory and not on the drive, so they are still there to
    // be checked once the drive is gone.
    for (int64_t id : {good, bad, away}) giveOldFiles(id);
    // Only now, after the clip and its row exist, does the drive go; the library still lists the
    // video.
    drive.unplug();

    const struct {
        const char* route;
        const char* task;
        // Finds the file that this kind of run replaces, so that one loop can check all three
        // kinds.
        std::function<std::string(int64_t)> file;
    } kinds[] = {
        {"/api/thumbnails/regenerate", "regen_thumbs", [&](int64_t id) { return thumbFile(id); }},
        {"/api/previews/regenerate", "regen_previews", [&](int64_t id) { return previewFile(id); }},
        {"/api/trickplay/regenerate", "regen_trickplay", [&](int64_t id) { return trickFile(id, "jpg"); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.route);
        const auto since = Clock::now();
        testing::internal::CaptureStderr();
        EXPECT_EQ(post(kind.route, "{\"only_missing\":false}").body, kStarted);
        auto task = waitTask(kind.task, since);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(task);
        EXPECT_EQ(task->Status, TaskStatus::Error) << log;
        // Of three videos one is made. The offline one is counted apart from the unreadable one,
        // though neither file can be opened.
        EXPECT_EQ(task->Message, "2 of 3 not made: 1 source could not be read, 1 on an offline media root") << log;
        EXPECT_EQ(task->Current, 3);
        EXPECT_EQ(task->Total, 3);
        EXPECT_NE(mavlet::test::readFile(kind.file(good)), "old");
        // An empty or cut-off file would differ from "old" as well, so the new one must also have
        // some size.
        EXPECT_GT(mavlet::test::readFile(kind.file(good)).size(), 100u);
        for (int64_t id : {bad, away}) EXPECT_EQ(mavlet::test::readFile(kind.file(id)), "old") << id;
        // The drive's video is not tried: nothing ffmpeg says about it.
        EXPECT_EQ(log.find("away.mp4"), std::string::npos) << log;
    }
    // Checked after all three runs, so none of them may have cleared a reference, not even for the
    // two videos it could not make.
    for (int64_t id : {good, bad, away}) {
        EXPECT_EQ(column(id, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(id)));
        EXPECT_EQ(column(id, "trickplay_path"), strprintf("%lld.vtt", static_cast<long long>(id)));
    }
}

// "Remake all" makes every video's sheet and index anew, also where a pair
// is on disk and recorded.
TEST_F(RegenerateTest, RemakeAllTrickplayRemakesEverySheet) {
    std::vector<int64_t> ids;
    for (const char* name : {"a.mp4", "b.mp4"}) {
        mavlet::test::makeClip(media.file(name), 12);
        ids.push_back(addMedia(name, "video", 12));
        // Gives each video a sheet, an index and a reference, so a run that made only missing ones
        // would find nothing to do.
        giveOldFiles(ids.back());
    }
    const auto since = Clock::now();
    testing::internal::CaptureStderr();
    // No body at all means a full remake.
    EXPECT_EQ(post("/api/trickplay/regenerate").body, kStarted);
    auto task = waitTask("regen_trickplay", since);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Done) << log;
    EXPECT_EQ(task->Total, 2);
    EXPECT_EQ(task->Current, 2);
    EXPECT_NE(log.find("Trickplay regenerated: 2"), std::string::npos) << log;
    for (int64_t id : ids) {
        EXPECT_TRUE(isJPEG(trickFile(id, "jpg"))) << id;
        EXPECT_EQ(mavlet::test::readFile(trickFile(id, "vtt")).rfind("WEBVTT\n\n00:00:00.000 --> 00:00:05.000\n", 0),
                  0u);
        EXPECT_EQ(column(id, "trickplay_path"), strprintf("%lld.vtt", static_cast<long long>(id)));
    }
}

TEST_F(RegenerateTest, SingleThumbnailStartsAtOnce) {
    EXPECT_EQ(post("/api/media/abc/regenerate-thumb").status, 400);
    EXPECT_EQ(post("/api/media/abc/regenerate-thumb").body, "invalid id\n");
    // The route answers "started" even for an id that no item has; a remake that fails does not
    // change the reply.
    EXPECT_EQ(post("/api/media/9999/regenerate-thumb").body, "{\"status\":\"started\"}\n");

    const int64_t id = addPhoto("one.png");
    EXPECT_EQ(post(strprintf("/api/media/%lld/regenerate-thumb", static_cast<long long>(id))).body,
              "{\"status\":\"started\"}\n");
    // The reply comes before the picture is made, so the file is polled.
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return isJPEG(thumbFile(id)); }, 30s));
}

// The single route and the list of ids remake each item from its file; one
// that cannot be remade (a trashed item, a file that is gone) keeps its old
// picture and its reference.
TEST_F(RegenerateTest, AFailedRemakeKeepsTheOldPictureAndItsReference) {
    // Both ways of asking must leave the same files and references behind; only the way to wait
    // for the end differs.
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "single route" : "list of ids");
        const int64_t present = addPhoto("present.png"), gone = addPhoto("gone.png"), trashed = addPhoto("trashed.png");
        // The row stays and only the source goes, so the item is live but cannot be remade.
        std::filesystem::remove(media.file("gone.png"));
        exec(strprintf("UPDATE media SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = %lld",
                       static_cast<long long>(trashed)));
        const auto since = Clock::now();
        if (single) {
            // All three get the same reply, including the two that cannot be remade.
            for (int64_t id : {present, gone, trashed}) {
                EXPECT_EQ(post(strprintf("/api/media/%lld/regenerate-thumb", static_cast<long long>(id))).body,
                          "{\"status\":\"started\"}\n");
            }
            // The picture is in place before its row names it.
            EXPECT_TRUE(mavlet::test::waitUntil(
                [&] { return isJPEG(thumbFile(present)) && taskRuns.runs.Running().empty(); }, 30s))
                << "the three remakes settle";
        } else {
            EXPECT_EQ(post("/api/thumbnails/regenerate",
                           strprintf("{\"ids\":[%lld,%lld,%lld]}", static_cast<long long>(present),
                                     static_cast<long long>(gone), static_cast<long long>(trashed)))
                          .body,
                      kStarted);
            auto task = waitTask("regen_thumbs", since);
            ASSERT_TRUE(task);
            EXPECT_EQ(task->Current, 3);
            EXPECT_EQ(task->Status, TaskStatus::Error);
            // The list names both reasons, and the trashed item falls under the same one as an
            // unknown id.
            EXPECT_EQ(task->Message, "2 of 3 not made: 1 source could not be read, 1 trashed or not in the library");
        }
        EXPECT_TRUE(isJPEG(thumbFile(present)));
        for (int64_t id : {present, gone, trashed}) {
            EXPECT_EQ(column(id, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(id))) << id;
        }
        for (int64_t id : {gone, trashed}) EXPECT_EQ(mavlet::test::readFile(thumbFile(id)), "old") << id;
        // Empties the library so that the second pass starts afresh with the same file names.
        exec("DELETE FROM media");
    }
}

TEST_F(RegenerateBatchTest, FullModeKeepsThePicturesOfItemsWhoseFilesAreGone) {
    const int64_t present = addPhoto("present.png"), gone = addPhoto("gone.png"), trashed = addPhoto("trashed.png");
    std::filesystem::remove(media.file("gone.png"));
    // The trashed photo loses its source too. If the run tried it, the message below would speak
    // of 2 of 3 instead of 1 of 2.
    std::filesystem::remove(media.file("trashed.png"));
    exec(strprintf("UPDATE media SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = %lld",
                   static_cast<long long>(trashed)));
    const auto since = Clock::now();
    EXPECT_EQ(post("/api/thumbnails/regenerate").body, kStarted);
    auto task = waitTask("regen_thumbs", since);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Error);
    // Two live photos were tried and one failed; the trashed one is not part of the total.
    EXPECT_EQ(task->Message, "1 of 2 not made: 1 source could not be read");
    EXPECT_TRUE(isJPEG(thumbFile(present)));
    EXPECT_EQ(column(present, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(present)));
    // The item whose file is gone keeps its picture; the full run leaves
    // the trash alone.
    for (int64_t id : {gone, trashed}) {
        EXPECT_EQ(mavlet::test::readFile(thumbFile(id)), "old") << id;
        EXPECT_EQ(column(id, "thumb_path"), strprintf("%lld.jpg", static_cast<long long>(id))) << id;
    }
}

TEST_F(RegenerateTest, PreviewsOfVideosLongerThanFiveSeconds) {
    mavlet::test::makeClip(media.file("six.mp4"), 6);
    mavlet::test::makeClip(media.file("three.mp4"), 3);
    const int64_t six = addMedia("six.mp4", "video", 6);
    // A second row on the same file with its own stated length. It gives the test another video
    // that is long enough without making another clip.
    const int64_t seven = addMedia("six.mp4", "video", 7);
    // Three seconds is too short, so this one must never get a clip, in any of the runs below.
    const int64_t three = addMedia("three.mp4", "video", 3);
    const std::string dir = cfg->PreviewDir();
    auto clip = [&](int64_t id) { return dir + strprintf("/%lld.mp4", static_cast<long long>(id)); };
    // Written after the row was added, so it is not stale and the video does not count as missing
    // a clip.
    mavlet::test::writeFile(clip(seven), "existing");

    auto since = Clock::now();
    EXPECT_EQ(post("/api/previews/regenerate", "{\"only_missing\":true}").body, kStarted);
    auto task = waitTask("regen_previews", since);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Done);
    EXPECT_EQ(task->Type, "previews");
    EXPECT_EQ(task->Label, "Fehlende Preview Clips");
    // Only the six-second video is left to do: the one of seven has its clip and the one of three
    // is too short.
    EXPECT_EQ(task->Total, 1);
    EXPECT_EQ(api::test::probeCodecs(clip(six)).substr(0, 4), "h264");
    EXPECT_EQ(mavlet::test::readFile(clip(seven)), "existing");
    EXPECT_FALSE(mavlet::test::exists(clip(three)));

    since = Clock::now();
    EXPECT_EQ(post("/api/previews/regenerate").body, kStarted);
    task = waitTask("regen_previews", since);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Label, "Preview Clips");
    // A full run takes the two long videos, whether or not they have a clip.
    EXPECT_EQ(task->Total, 2);
    EXPECT_EQ(task->Current, 2);
    EXPECT_FALSE(mavlet::test::exists(clip(three)));

    // Listed items get a new clip even where a current one exists; the
    // others keep theirs.
    mavlet::test::writeFile(clip(seven), "existing");
    // Both clips are now plain text, so a remade one is known by its codec and an untouched one by
    // its words.
    mavlet::test::writeFile(clip(six), "kept");
    since = Clock::now();
    // The listed video has a current clip and only_missing is set, yet it must be remade: as with
    // thumbnails, the list wins over the flag.
    EXPECT_EQ(post("/api/previews/regenerate", "{\"ids\":[" + std::to_string(seven) + "],\"only_missing\":true}").body,
              kStarted);
    task = waitTask("regen_previews", since);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Done);
    EXPECT_EQ(task->Label, "Preview Clips");
    EXPECT_EQ(task->Total, 1);
    EXPECT_EQ(api::test::probeCodecs(clip(seven)).substr(0, 4), "h264");
    EXPECT_EQ(mavlet::test::readFile(clip(six)), "kept");
}

TEST_F(RegenerateTest, SingleTrickplayMakesSheetAndIndex) {
    mavlet::test::makeClip(media.file("eleven.mp4"), 11);
    const int64_t id = addMedia("eleven.mp4", "video", 11);
    EXPECT_EQ(post("/api/media/x/regenerate-trickplay").body, "invalid id\n");
    EXPECT_EQ(post(strprintf("/api/media/%lld/regenerate-trickplay", static_cast<long long>(id))).body,
              "{\"status\":\"started\"}\n");
    // The filled column is taken as the sign that the sheet and the index are both in place, so
    // they are read only after it.
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return column(id, "trickplay_path").has_value(); }, 60s));
    EXPECT_EQ(column(id, "trickplay_path"), strprintf("%lld.vtt", static_cast<long long>(id)));
    // Fetched through its own route, which shows that the recorded name leads to the file just
    // made.
    auto index = fetch(strprintf("/api/media/%lld/trickplay", static_cast<long long>(id)));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body.rfind("WEBVTT", 0), 0u);
    EXPECT_TRUE(isJPEG(cfg->DataDir + strprintf("/trickplay/%lld.jpg", static_cast<long long>(id))));
}

TEST_F(RegenerateRecordedTest, TrickplayModesAndIDs) {
    const int64_t a = addMedia("a.mp4", "video", 60), b = addMedia("b.mp4", "video", 60);
    // Every row starts with a reference, so any null counted during a run must come from the route
    // itself.
    exec("UPDATE media SET trickplay_path = id || '.vtt'");
    // No body and only_missing false both ask for a full run. An empty list of ids counts as no
    // list, so there the flag decides.
    const struct {
        const char* body;
        std::optional<thumbnailer::TrickplayMode> mode;
    } cases[] = {
        {"", thumbnailer::TrickplayMode::Full},
        {"{\"only_missing\":false}", thumbnailer::TrickplayMode::Full},
        {"{\"only_missing\":true}", thumbnailer::TrickplayMode::OnlyMissing},
        {"{\"ids\":[], \"only_missing\":true}", thumbnailer::TrickplayMode::OnlyMissing},
    };
    for (const auto& c : cases) {
        const auto since = Clock::now();
        EXPECT_EQ(post("/api/trickplay/regenerate", c.body).body, kStarted) << c.body;
        auto task = waitTask("regen_trickplay", since);
        ASSERT_TRUE(task) << c.body;
        EXPECT_EQ(task->Status, TaskStatus::Done);
        EXPECT_EQ(task->Type, "trickplay");
        EXPECT_EQ(task->Label, "Regenerating Trickplay");
        // Taken only after the task has ended, and given up at the end of each pass. Held across
        // the next request it would block the recorder, and that run could not finish.
        std::lock_guard lock(thumbs->mu);
        ASSERT_FALSE(thumbs->modes.empty());
        EXPECT_EQ(thumbs->modes.back(), *c.mode) << c.body;
        // A full remake keeps the old index recorded until a new one replaces it.
        EXPECT_EQ(thumbs->nullTrickplayAtCall, 0) << c.body;
    }

    const auto since = Clock::now();
    // The later id comes first, to show that the order of the list is kept and not sorted.
    EXPECT_EQ(post("/api/trickplay/regenerate",
                   strprintf("{\"ids\":[%lld,%lld]}", static_cast<long long>(b), static_cast<long long>(a)))
                  .body,
              kStarted);
    auto task = waitTask("regen_trickplay", since);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Total, 2);
    EXPECT_EQ(task->Current, 2);
    std::lock_guard lock(thumbs->mu);
    EXPECT_EQ(thumbs->singleTrickplay, (std::vector<int64_t>{b, a}));
    // Still the four runs from the cases above: a list of ids goes item by item and does not start
    // a run over the library.
    EXPECT_EQ(thumbs->modes.size(), 4u);
}

// Only the missing ones: a sheet and index on disk of a video that has none
// recorded are recorded without an ffmpeg run; a recorded video is left alone.
TEST_F(RegenerateCountedTest, MissingTrickplayRecordsThePairsOnDiskWithoutRunningFFmpeg) {
    const std::string dir = cfg->DataDir + "/trickplay";
    std::vector<int64_t> ids;
    for (const char* name : {"a.mp4", "b.mp4"}) {
        // No real video is needed, because the run is expected to get by without reading it.
        mavlet::test::writeFile(media.file(name), "stands in for a video");
        ids.push_back(addMedia(name, "video", 60));
    }
    // Only the first video is recorded. The second has the same pair of files on disk but no
    // reference, and that is the one to be put right.
    exec(strprintf("UPDATE media SET trickplay_path = '%lld.vtt' WHERE id = %lld", static_cast<long long>(ids[0]),
                   static_cast<long long>(ids[0])));
    auto pair = [&](int64_t id, const char* ext) {
        return dir + strprintf("/%lld.%s", static_cast<long long>(id), ext);
    };
    // The contents carry the id, so a file that was rewritten or given to the wrong video would be
    // noticed.
    for (int64_t id : ids) {
        mavlet::test::writeFile(pair(id, "jpg"), "sheet " + std::to_string(id));
        mavlet::test::writeFile(pair(id, "vtt"), "WEBVTT\n\nindex " + std::to_string(id) + "\n");
    }

    const auto since = Clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(post("/api/trickplay/regenerate", "{\"only_missing\":true}").body, kStarted);
    auto task = waitTask("regen_trickplay", since);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Done);
    // One, for the second video; the recorded first one is not counted.
    EXPECT_NE(log.find("Trickplay: reconciled 1 existing files to DB"), std::string::npos) << log;
    // A pair that was only recorded counts as generated in this line, although no ffmpeg run took
    // place.
    EXPECT_NE(log.find("Missing trickplay generated: 1"), std::string::npos) << log;
    EXPECT_EQ(runner->runs.load(), 0);
    for (int64_t id : ids) {
        EXPECT_EQ(column(id, "trickplay_path"), strprintf("%lld.vtt", static_cast<long long>(id)));
        EXPECT_EQ(mavlet::test::readFile(pair(id, "jpg")), "sheet " + std::to_string(id));
        EXPECT_EQ(mavlet::test::readFile(pair(id, "vtt")), "WEBVTT\n\nindex " + std::to_string(id) + "\n");
    }
}

TEST_F(RegenerateRecordedTest, AFailedSelectionMarksTheTaskFailed) {
    // Set before the request, so the one run it starts is the one that fails.
    thumbs->failAll = true;
    const auto since = Clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(post("/api/thumbnails/regenerate", "{\"only_missing\":true}").body, kStarted);
    auto task = waitTask("regen_thumbs", since);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(task);
    // When the run cannot even pick its items, the task must still end, marked as failed and with
    // the reason in the log.
    EXPECT_EQ(task->Status, TaskStatus::Error);
    EXPECT_NE(log.find("Thumbnail regen error: selection failed"), std::string::npos) << log;
}

TEST_F(RegenerateRecordedTest, ASecondBulkRequestWaitsForTheFirstAndEqualOnesJoin) {
    // Keeps the first run inside GenerateAll until release, so the later requests are sure to
    // arrive while it is going on.
    thumbs->hold = true;
    const auto since = Clock::now();
    EXPECT_EQ(post("/api/thumbnails/regenerate", "{\"only_missing\":true}").body, kStarted);
    // Without this wait the next requests could be in before the first run has begun, and might
    // join it instead of queueing behind it.
    ASSERT_TRUE(thumbs->waitInside(1));
    bool running = false;
    for (const auto& t : taskRuns.tasks.All()) {
        // The start time leaves out an entry that an earlier run with the same id may have left.
        if (t.ID == "regen_thumbs" && t.StartedAt >= since) {
            running = t.Status == TaskStatus::Running;
            EXPECT_EQ(t.Type, "thumbnails");
        }
    }
    EXPECT_TRUE(running) << "the progress registry does not show the run";

    // Accepted while the first runs; the two equal ones make one more run.
    for (int i = 0; i < 2; ++i) {
        // Both are accepted with the usual reply; nothing in it tells the client that the run has
        // to wait.
        EXPECT_EQ(post("/api/thumbnails/regenerate", "{\"only_missing\":true}").body, kStarted);
    }
    // A run started beside the held one gives no sign but its entry; a real
    // pause gives it the time to enter.
    std::this_thread::sleep_for(200ms);
    thumbs->release();

    EXPECT_TRUE(mavlet::test::waitUntil(
        [&] {
            // Two calls and nobody inside means that both runs are over. The fields are read under
            // the lock because a run may be changing them.
            std::lock_guard lock(thumbs->mu);
            return thumbs->allCalls >= 2 && thumbs->inside == 0;
        },
        10s));
    // Nothing follows a third run that must not come; a real pause gives it the time to start.
    std::this_thread::sleep_for(300ms);
    auto task = waitTask("regen_thumbs", since);
    ASSERT_TRUE(task);
    // Locked only after waitTask has returned, since a run still going on needs mu to finish.
    std::lock_guard lock(thumbs->mu);
    // Three requests make two runs: the held one, and one that serves both of the requests that
    // came in meanwhile.
    EXPECT_EQ(thumbs->allCalls, 2);
    // The second run entered only after the first had left.
    EXPECT_EQ(thumbs->maxInside, 1);
}

// The whole router as the process builds it: the heavy-operation limiter
// guards the bulk routes and the clip.
TEST_F(RegenerateTest, BulkRoutesAndClipsAreRefusedWhenNoHeavySlotIsFree) {
    // With 0 slots each request must be refused; with 1 the three bulk routes must each get
    // through in turn.
    for (int slots : {0, 1}) {
        app::RouterDeps deps;
        deps.database = db;
        deps.cfg = cfg;
        deps.heavySlots = slots;
        deps.tokens = tokens;
        deps.services.tasks = &taskRuns.tasks;
        deps.services.runs = &taskRuns.runs;
        // A separate thumbnailer that reports to the same task registry as the fixture, so
        // waitTask and the registry checks below see its runs.
        deps.services.thumbnailer = std::make_shared<thumbnailer::Thumbnailer>(taskRuns.tasks, db, cfg, "");
        auto tree = app::setupRouter(deps);
        http::test::TestServer full(tree->handler());
        // Requests to this server pass through the whole router, so each carries the token itself.
        const std::string bearer = "Authorization: Bearer " + tokens->Get();
        const auto since = Clock::now();
        for (const char* path :
             {"/api/thumbnails/regenerate", "/api/previews/regenerate", "/api/trickplay/regenerate"}) {
            // Hides the fixture's post inside this loop, so the requests go to the server built
            // here and not to the fixture's.
            auto post = [&] {
                return http::test::request(full.port(), "POST", path, {bearer, "Content-Type: application/json"},
                                           "{\"only_missing\":true}");
            };
            auto r = post();
            // The one slot is given back just after the previous reply was sent.
            if (slots == 1 && r && r->status == 429) {
                (void)mavlet::test::waitUntil(
                    [&] {  // the reply is checked below
                        // Each try replaces r, so the checks after the wait look at the last
                        // reply, whether or not the slot came free in time.
                        r = post();
                        return !(r && r->status == 429);
                    },
                    5s);
            }
            ASSERT_TRUE(r);
            if (slots == 0) {
                EXPECT_EQ(r->status, 429) << path;
                EXPECT_EQ(r->body, "too many requests, please wait\n") << path;
            } else {
                EXPECT_EQ(r->body, kStarted) << path;
            }
        }
        if (slots == 0) {
            // A refused run that started anyway shows only in the registry; a real pause gives it the time to.
            std::this_thread::sleep_for(200ms);
            // The registry is shared by both passes, so the start time and the "regen_" prefix
            // together pick out the runs of this one.
            for (const auto& t : taskRuns.tasks.All()) {
                EXPECT_FALSE(t.StartedAt >= since && t.ID.rfind("regen_", 0) == 0) << t.ID << " started";
            }
            auto clip =
                http::test::request(full.port(), "POST", "/api/media/1/clip", {bearer}, "{\"start\":0,\"end\":1}");
            // The test adds no item with id 1, yet the reply is 429: the limiter answers before
            // the item matters.
            ASSERT_TRUE(clip);
            EXPECT_EQ(clip->status, 429);
        } else {
            // The test puts nothing in the library, so the accepted runs have no item to fail on
            // and end as done. Waiting for them also keeps them from running on after the server
            // of this pass is gone.
            for (const char* id : {"regen_thumbs", "regen_previews", "regen_trickplay"}) {
                auto task = waitTask(id, since);
                ASSERT_TRUE(task) << id;
                EXPECT_EQ(task->Status, TaskStatus::Done) << id;
            }
        }
        // Stopped before the end of the pass, while the router that its handler comes from still
        // exists.
        full.shutdown(0ms);
    }
}

TEST_F(RegenerateTest, EveryRouteOfThisAreaIsBound) {
    app::RouterDeps deps;
    deps.database = db;
    deps.cfg = cfg;
    deps.tokens = tokens;
    // The routes that still have only a placeholder, as a list of method and pattern.
    const auto open = app::placeholderRoutes(*handler);
    for (const char* route :
         {"GET /api/media/{id}/stream", "GET /api/media/{id}/preview-clip", "GET /api/media/{id}/subtitles",
          "DELETE /api/media/{id}/subtitles", "GET /api/media/{id}/trickplay", "POST /api/media/{id}/clip",
          "POST /api/thumbnails/regenerate", "POST /api/previews/regenerate", "POST /api/trickplay/regenerate",
          "POST /api/media/{id}/regenerate-thumb", "POST /api/media/{id}/regenerate-trickplay"}) {
        // None of the routes above may be in that list. The comparison is of the whole text, so a
        // route added here has to be spelled just as the router spells it, method and braces
        // included.
        EXPECT_EQ(std::count(open.begin(), open.end(), route), 0) << route;
    }
}
