#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "db/writer.h"
#include "mediatool/ffmpeg_run.h"
#include "fixture.h"
#include "support/media_fixtures.h"
#include "support/wait.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"
#include "thumbnailer/regenerate.h"

namespace mavlet::thumbnailer {
namespace {

using test::Library;
namespace fs = std::filesystem;

// Each test has its own registry (finished tasks stay listed: their removal
// never runs), runs and turns.
struct Regenerations {
    // tasks and runs are declared before r because members are built in that order, and this
    // initializer hands both to r. Moving r above them would pass on objects that do not exist
    // yet.
    explicit Regenerations(Library& lib, std::shared_ptr<Service> service)
        : r{.database = lib.db,
            .thumb = std::move(service),
            .previewDir = lib.cfg->PreviewDir(),
            .turns = std::make_shared<RegenerationTurns>(),
            .tasks = tasks,
            .runs = runs} {}
    // The body runs before any member is destroyed, so the runs get up to 60 s to end while the
    // registry and r are still there.
    ~Regenerations() { (void)runs.StopAndJoin(std::chrono::seconds(60)); }

    // Gives nullopt for an id that was never registered, which is how a test tells a refused start
    // from a finished task.
    std::optional<taskprogress::Task> task(const std::string& id) const {
        for (const auto& t : tasks.All()) {
            if (t.ID == id) return t;
        }
        return std::nullopt;
    }
    // Queued runs count as running here, so idle means that nothing waits for its turn either.
    bool idle() const { return runs.Running().empty(); }

    taskprogress::Registry tasks{[] { return taskprogress::Clock::now(); }, [](auto, auto) {}};
    taskprogress::BackgroundRuns runs;
    Regeneration r;
};

// The total of 14 is 4 made and 10 not made. The made are the 3 set by hand and the one OkStatus
// added at the end; the others are 2 + 1 + 1 + 1 + 1 + 4.
TEST(Tally, SaysHowManyWereNotMadeAndWhyInAFixedOrder) {
    Tally all;
    all.made = 3;
    EXPECT_TRUE(all.complete());
    EXPECT_EQ(all.Message(), "");

    Tally some;
    some.made = 3;
    some.add(Error("ffmpeg: exit status 1", kUnreadable));
    // A run that encoded nothing is counted with the unreadable sources, which gives the 2 in the
    // message.
    some.add(Error("nothing was encoded", mediatool::kNoOutput));
    some.add(Error("its media root is offline", kRootOffline));
    some.add(Error("media 9 not found", kNotLive));
    some.add(Error("not a video", kNotAVideo));
    // An error without a code of its own lands in "another reason".
    some.add(Error("chmod: Operation not permitted"));
    some.notMade(Unmade::Stopped, 4);
    some.add(OkStatus());
    EXPECT_EQ(some.due(), 14);
    EXPECT_EQ(some.Message(),
              "10 of 14 not made: 2 sources could not be read, 1 on an offline media root, 1 trashed or not in the "
              "library, 1 not a video, 1 failed for another reason, 4 not reached before the stop");
}

// Listed items are remade; one whose file is gone keeps its old picture and
// reference, and the task ends failed saying so.
TEST(Regeneration, ListedThumbnailsRemadeAndUnmadeOnesKept) {
    Library lib;
    test::makeVideo(lib.mediaDir() + "/kept.mp4", 3);
    const int64_t kept = lib.addMedia("video", "kept.mp4", 3.0);
    const int64_t gone = lib.addMedia("video", "gone.mp4", 3.0);
    // Both rows start with a file and a reference to it, so both have something to lose. The old
    // bytes are no JPEG, so decoding succeeds later only if the file was really replaced.
    for (int64_t id : {kept, gone}) {
        test::writeFile(lib.thumbFile(id), "old picture");
        ASSERT_TRUE(lib.db->Writer()
                        .Exec("UPDATE media SET thumb_path = ? WHERE id = ?", std::to_string(id) + ".jpg", id)
                        .ok());
    }
    Regenerations regen(lib, nullptr);
    // The thumbnailer needs the registry inside regen for its progress to show up in task(), so it
    // can only be made and put in once regen exists.
    regen.r.thumb = std::make_shared<Thumbnailer>(regen.tasks, lib.db, lib.cfg, "");

    ASSERT_TRUE(StartThumbnails(regen.r, {.ids = {kept, gone}}).ok());
    ASSERT_TRUE(test::waitUntil(
        [&] {
            // The task may not be listed yet at the first look, so a missing one counts as not
            // finished.
            auto t = regen.task("regen_thumbs");
            return t && t->Status != taskprogress::TaskStatus::Running;
        },
        std::chrono::seconds(60)));
    const auto t = regen.task("regen_thumbs");
    EXPECT_EQ(t->Status, taskprogress::TaskStatus::Error);
    EXPECT_EQ(t->Message, "1 of 2 not made: 1 source could not be read");
    // Current counts the items tried, failed ones included, so it reaches the total although one
    // was not made.
    EXPECT_EQ(t->Current, 2);
    EXPECT_EQ(t->Total, 2);

    EXPECT_EQ(lib.thumbPath(kept), std::to_string(kept) + ".jpg");
    EXPECT_GT(test::decodeJPEGFile(lib.thumbFile(kept)).width, 0);
    EXPECT_EQ(lib.thumbPath(gone), std::to_string(gone) + ".jpg");
    EXPECT_EQ(test::readFile(lib.thumbFile(gone)), "old picture");
}

// A stand-in whose full runs wait until released, so that the test sees
// which runs overlap and how many there were.
class HeldService : public Service {
public:
    // The counters are raised before the wait, so a test can see a run that is still held. Once
    // released_ is set it stays set, and later calls pass straight through.
    Result<Tally> GenerateAll(ThumbnailMode) override {
        const int now = ++inside_;
        most_ = std::max(most_.load(), now);
        ++calls_;
        std::unique_lock lock(mu_);
        released_cv_.wait(lock, [&] { return released_; });
        --inside_;
        return Tally{};
    }
    // Only GenerateAll is held and counted; the other calls return at once with empty results.
    Result<Tally> GenerateAllTrickplay(TrickplayMode) override { return Tally{}; }
    Result<std::string> GeneratePreviewClip(int64_t) override { return std::string(); }
    Result<std::string> RemakePreviewClip(int64_t) override { return std::string(); }
    Status GenerateSingle(int64_t) override { return OkStatus(); }
    Status RemakeSingle(int64_t) override { return OkStatus(); }
    Status GenerateSingleTrickplay(int64_t) override { return OkStatus(); }
    Result<int64_t> ComputeAllPHashes() override { return int64_t{0}; }

    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        released_cv_.notify_all();
    }
    int calls() const { return calls_; }
    int inside() const { return inside_; }
    int most() const { return most_; }

private:
    std::mutex mu_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::atomic<int> inside_{0}, most_{0}, calls_{0};
};

// Runs of one kind take turns: while one runs, an equal request queues once
// and a third equal one joins it; a different request queues on its own.
TEST(Regeneration, RunsOfOneKindTakeTurnsAndEqualWaitingRequestsJoin) {
    Library lib;
    auto held = std::make_shared<HeldService>();
    Regenerations regen(lib, held);
    // A failed assertion must not leave a run waiting for ever.
    struct ReleaseAtEnd {
        // Declared after regen and therefore destroyed before it: the held run is let go first,
        // and the destructor of regen can then join it.
        HeldService& service;
        ~ReleaseAtEnd() { service.release(); }
    } releaseAtEnd{*held};

    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());
    // Only when the first run is inside the service is it certain that the next equal request
    // finds it running and not still waiting.
    ASSERT_TRUE(test::waitUntil([&] { return held->inside() == 1; }));
    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());                     // queues
    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());                     // joins the one queued
    ASSERT_TRUE(StartThumbnails(regen.r, {.onlyMissing = true}).ok());  // queues on its own
    // Four requests give three runs, one under way and two queued; the joined request added none.
    EXPECT_EQ(regen.runs.Running().size(), 3u);
    EXPECT_EQ(held->calls(), 1);

    held->release();
    ASSERT_TRUE(test::waitUntil([&] { return regen.idle(); }, std::chrono::seconds(60)));
    EXPECT_EQ(held->calls(), 3);
    // A peak of 1 over three calls shows that the runs never overlapped.
    EXPECT_EQ(held->most(), 1);
    EXPECT_EQ(regen.task("regen_thumbs")->Status, taskprogress::TaskStatus::Done);
    // The turn is free again: the next request runs.
    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());
    // idle() alone would also hold if nothing had started; the fourth call shows that the run took
    // place.
    ASSERT_TRUE(test::waitUntil([&] { return held->calls() == 4 && regen.idle(); }));
}

// Passes every run on to the real ffmpeg; the first one waits until released.
class GatedFFmpeg : public FFmpegRunner {
public:
    Status ExtractFrame(const std::string& v, const std::string& o, double s, const std::string& sc) override {
        gate();
        return real.ExtractFrame(v, o, s, sc);
    }
    Status ExtractFrames(const std::string& v, const std::string& o, const std::string& f) override {
        gate();
        return real.ExtractFrames(v, o, f);
    }
    Status GenerateClip(const std::string& v, const std::string& o, double s, double d, int64_t crf,
                        const std::string& p) override {
        gate();
        return real.GenerateClip(v, o, s, d, crf, p);
    }
    Status GeneratePhoto(const std::string& p, const std::string& o, const std::string& sc) override {
        gate();
        return real.GeneratePhoto(p, o, sc);
    }

    // Returns false when no run arrives within 30 s, so a run that never starts fails the test
    // instead of hanging it.
    bool waitEntered() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    // entered_ is announced before waiting, and the wait gives up the mutex, so release() can get
    // in. The gate stays open afterwards.
    void gate() {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    RealFFmpeg real;
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, released_ = false;
};

// A full remake that the stop cuts short ends "stopped", saying how many it
// did not reach; those keep their thumbnails.
TEST(Regeneration, AStoppedRemakeEndsStoppedAndKeepsTheThumbnailsNotReached) {
    Library lib;
    std::vector<int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "p" + std::to_string(i) + ".png";
        test::makeImage(lib.mediaDir() + "/" + name);
        ids.push_back(lib.addMedia("photo", name, std::nullopt));
        test::writeFile(lib.thumbFile(ids.back()), "old picture");
    }
    ASSERT_TRUE(lib.db->Writer().Exec("UPDATE media SET thumb_path = id || '.jpg'").ok());
    Regenerations regen(lib, nullptr);
    // With one worker exactly one photo is under way when the stop comes. More workers would
    // finish more of them, and the counts below would no longer be fixed.
    auto made = std::make_shared<Thumbnailer>(regen.tasks, lib.db, lib.cfg, "", Options{.workers = 1});
    auto gated = std::make_shared<GatedFFmpeg>();
    made->FFmpeg = gated;
    regen.r.thumb = made;
    struct ReleaseAtEnd {
        GatedFFmpeg& gate;
        ~ReleaseAtEnd() { gate.release(); }
    } releaseAtEnd{*gated};

    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());
    ASSERT_TRUE(gated->waitEntered());
    // The stop must be requested before the gate opens; the other way round, the run could go on
    // to further photos first. The photo already inside ffmpeg is still finished.
    regen.runs.RequestStop();
    gated->release();
    ASSERT_TRUE(test::waitUntil([&] { return regen.idle(); }, std::chrono::seconds(60)));

    const auto t = regen.task("regen_thumbs");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status, taskprogress::TaskStatus::Stopped);
    // One photo made and three not reached make up the four due; Current stays at 1 because
    // unreached items were not tried.
    EXPECT_EQ(t->Message, "3 of 4 not made: 3 not reached before the stop");
    EXPECT_EQ(t->Current, 1);
    EXPECT_EQ(t->Total, 4);
    EXPECT_GT(test::decodeJPEGFile(lib.thumbFile(ids[0])).width, 0);
    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_EQ(test::readFile(lib.thumbFile(ids[i])), "old picture") << ids[i];
        EXPECT_EQ(lib.thumbPath(ids[i]), std::to_string(ids[i]) + ".jpg");
    }
}

// Once the shutdown has begun nothing starts, and the bulk start says so.
TEST(Regeneration, NothingStartsOnceTheRunsStop) {
    Library lib;
    auto held = std::make_shared<HeldService>();
    // Released beforehand, so that a run started by mistake would return at once and be counted
    // instead of blocking.
    held->release();
    Regenerations regen(lib, held);
    regen.runs.RequestStop();
    EXPECT_FALSE(StartThumbnails(regen.r, {}).ok());
    EXPECT_FALSE(StartTrickplay(regen.r, {}).ok());
    EXPECT_FALSE(StartPreviewClips(regen.r, {}).ok());
    EXPECT_EQ(held->calls(), 0);
    // A refused start registers no task either, so nothing is left listed as running.
    EXPECT_FALSE(regen.task("regen_thumbs").has_value());
}

}  // namespace
}  // namespace mavlet::thumbnailer
