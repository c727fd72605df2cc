#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "db/writer.h"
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
    explicit Regenerations(Library& lib, std::shared_ptr<Service> service)
        : r{.database = lib.db,
            .thumb = std::move(service),
            .thumbDir = lib.cfg->ThumbDir(),
            .previewDir = lib.cfg->PreviewDir(),
            .turns = std::make_shared<RegenerationTurns>(),
            .tasks = tasks,
            .runs = runs} {}
    ~Regenerations() { (void)runs.StopAndJoin(std::chrono::seconds(60)); }

    std::optional<taskprogress::Task> task(const std::string& id) const {
        for (const auto& t : tasks.All()) {
            if (t.ID == id) return t;
        }
        return std::nullopt;
    }
    bool idle() const { return runs.Running().empty(); }

    taskprogress::Registry tasks{[] { return taskprogress::Clock::now(); }, [](auto, auto) {}};
    taskprogress::BackgroundRuns runs;
    Regeneration r;
};

// Listed items are remade; one whose file is gone loses its old picture with
// its reference, so neither the row nor the folder names a thumbnail.
TEST(Regeneration, ListedThumbnailsRemadeAndUnmadeOnesDropped) {
    Library lib;
    test::makeVideo(lib.mediaDir() + "/kept.mp4", 3);
    const int64_t kept = lib.addMedia("video", "kept.mp4", 3.0);
    const int64_t gone = lib.addMedia("video", "gone.mp4", 3.0);
    for (int64_t id : {kept, gone}) {
        test::writeFile(lib.thumbFile(id), "old picture");
        ASSERT_TRUE(lib.db->Writer()
                        .Exec("UPDATE media SET thumb_path = ? WHERE id = ?", std::to_string(id) + ".jpg", id)
                        .ok());
    }
    Regenerations regen(lib, nullptr);
    regen.r.thumb = std::make_shared<Thumbnailer>(regen.tasks, lib.db, lib.cfg, "");

    ASSERT_TRUE(StartThumbnails(regen.r, {.ids = {kept, gone}}).ok());
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto t = regen.task("regen_thumbs");
            return t && t->Status != taskprogress::TaskStatus::Running;
        },
        std::chrono::seconds(60)));
    const auto t = regen.task("regen_thumbs");
    EXPECT_EQ(t->Status, taskprogress::TaskStatus::Done);
    EXPECT_EQ(t->Current, 2);
    EXPECT_EQ(t->Total, 2);

    EXPECT_EQ(lib.thumbPath(kept), std::to_string(kept) + ".jpg");
    EXPECT_GT(test::decodeJPEGFile(lib.thumbFile(kept)).width, 0);
    EXPECT_FALSE(lib.thumbPath(gone).has_value());
    EXPECT_FALSE(fs::exists(lib.thumbFile(gone)));
}

// A stand-in whose full runs wait until released, so that the test sees
// which runs overlap and how many there were.
class HeldService : public Service {
public:
    Result<int64_t> GenerateAll() override {
        const int now = ++inside_;
        most_ = std::max(most_.load(), now);
        ++calls_;
        std::unique_lock lock(mu_);
        released_cv_.wait(lock, [&] { return released_; });
        --inside_;
        return int64_t{0};
    }
    Result<int64_t> GenerateAllTrickplay(TrickplayMode) override { return int64_t{0}; }
    Result<std::string> GeneratePreviewClip(int64_t) override { return std::string(); }
    Status GenerateSingle(int64_t) override { return OkStatus(); }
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
        HeldService& service;
        ~ReleaseAtEnd() { service.release(); }
    } releaseAtEnd{*held};

    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());
    ASSERT_TRUE(test::waitUntil([&] { return held->inside() == 1; }));
    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());                     // queues
    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());                     // joins the one queued
    ASSERT_TRUE(StartThumbnails(regen.r, {.onlyMissing = true}).ok());  // queues on its own
    EXPECT_EQ(regen.runs.Running().size(), 3u);
    EXPECT_EQ(held->calls(), 1);

    held->release();
    ASSERT_TRUE(test::waitUntil([&] { return regen.idle(); }, std::chrono::seconds(60)));
    EXPECT_EQ(held->calls(), 3);
    EXPECT_EQ(held->most(), 1);
    EXPECT_EQ(regen.task("regen_thumbs")->Status, taskprogress::TaskStatus::Done);
    // The turn is free again: the next request runs.
    ASSERT_TRUE(StartThumbnails(regen.r, {}).ok());
    ASSERT_TRUE(test::waitUntil([&] { return held->calls() == 4 && regen.idle(); }));
}

// Once the shutdown has begun nothing starts, and the bulk start says so.
TEST(Regeneration, NothingStartsOnceTheRunsStop) {
    Library lib;
    auto held = std::make_shared<HeldService>();
    held->release();
    Regenerations regen(lib, held);
    regen.runs.RequestStop();
    EXPECT_FALSE(StartThumbnails(regen.r, {}).ok());
    EXPECT_FALSE(StartTrickplay(regen.r, {}).ok());
    EXPECT_FALSE(StartPreviewClips(regen.r, {}).ok());
    EXPECT_EQ(held->calls(), 0);
    EXPECT_FALSE(regen.task("regen_thumbs").has_value());
}

}  // namespace
}  // namespace mavlet::thumbnailer
