// The library pipeline's steps as the start-up and the scan request run them.
#include "scanner/pipeline.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "scanner/scanner_testkit.h"
#include "support/task_runs.h"
#include "taskprogress/registry.h"

using namespace mavlet;

namespace {

// Records each step in one list, in the order the pipeline takes them.
struct StepLog {
    // Guards steps while they are being added. The test reads the list without the lock, which is
    // fine only because it does so after RunPipeline has returned.
    std::mutex mu;
    std::vector<std::string> steps;
    void add(const std::string& step) {
        std::lock_guard lock(mu);
        steps.push_back(step);
    }
};

// Stands in for the real scan and touches no files. What it logs is the state the pipeline has
// prepared by this point: the path in the media row and whether the scan's task is running.
class RecordingScanner : public scanner::Scanner {
public:
    RecordingScanner(StepLog& log, taskprogress::Registry& tasks, db::Database& db, bool fails)
        : log_(log), tasks_(tasks), db_(db), fails_(fails) {}
    using scanner::Scanner::ScanAll;
    Result<int64_t> ScanAll(const scanner::ScanGuard&) override {
        // The relocation, when asked for, has run by now.
        log_.add("scan path=" + db_.QueryText("SELECT path FROM media WHERE chiffre = 'MOVED001'")->value_or(""));
        // Adds a step only if a task with the ID "scan" is running at this very moment, so a
        // pipeline that starts its task too late, or under another ID, gives a shorter list.
        for (const auto& t : tasks_.All()) {
            if (t.ID == "scan" && t.Status == taskprogress::TaskStatus::Running) log_.add("task scan running");
        }
        // The error follows the logging, so a failed scan still leaves its own step in the list
        // and the missing later steps stand out.
        if (fails_) return Error("disk gone");
        return int64_t{1};
    }

private:
    // Held by reference: the log, the registry and the database have to outlive the scanner.
    StepLog& log_;
    taskprogress::Registry& tasks_;
    db::Database& db_;
    bool fails_;
};

// Logs a different text for each mode, so asking for all thumbnails where just the missing ones
// are due changes the list and fails the comparison.
class RecordingThumbs : public thumbnailer::Service {
public:
    RecordingThumbs(StepLog& log, taskprogress::Registry& tasks) : log_(log), tasks_(tasks) {}
    Result<thumbnailer::Tally> GenerateAll(thumbnailer::ThumbnailMode mode) override {
        log_.add(mode == thumbnailer::ThumbnailMode::OnlyMissing ? "thumbnails" : "all thumbnails");
        for (const auto& t : tasks_.All()) {
            if (t.ID == "scan_thumbs" && t.Status == taskprogress::TaskStatus::Running) log_.add("task thumbs running");
        }
        return thumbnailer::Tally{};
    }
    Result<thumbnailer::Tally> GenerateAllTrickplay(thumbnailer::TrickplayMode mode) override {
        log_.add(mode == thumbnailer::TrickplayMode::OnlyMissing ? "trickplay" : "all trickplay");
        return thumbnailer::Tally{};
    }
    // This and the overrides below succeed without logging, so a call to one of them leaves no
    // trace in the step list.
    Result<std::string> GeneratePreviewClip(int64_t) override { return std::string(); }
    Result<std::string> RemakePreviewClip(int64_t) override { return std::string(); }
    Status GenerateSingle(int64_t) override { return OkStatus(); }
    Status RemakeSingle(int64_t) override { return OkStatus(); }
    Status GenerateSingleTrickplay(int64_t) override { return OkStatus(); }
    Result<int64_t> ComputeAllPHashes() override { return int64_t{0}; }

private:
    StepLog& log_;
    taskprogress::Registry& tasks_;
};

// request picks the pipeline of the scan request, otherwise the one of the start-up runs.
struct Case {
    const char* name;
    bool request;
    bool scanFails;
    std::vector<std::string> expected;
};

}  // namespace

// The path in the first step tells the two callers apart: the start-up scans with the row still at
// old/moved.mp4, while the request has relocated it to new/moved.mp4 before the scan begins.
TEST(RunPipeline, EachCallerRunsItsStepsInOrder) {
    const Case cases[] = {
        {"start-up", false, false, {"scan path=old/moved.mp4", "thumbnails", "trickplay", "clean orphaned"}},
        {"scan request",
         true,
         false,
         {"scan path=new/moved.mp4", "task scan running", "thumbnails", "task thumbs running"}},
        // A failed scan ends the run before the thumbnails.
        {"failed scan", false, true, {"scan path=old/moved.mp4"}},
    };
    for (const Case& c : cases) {
        scanner::testkit::TestDB db;
        test::TempDir root;
        auto cfg = std::make_shared<config::Config>();
        cfg->MediaPaths.set({root.path()});
        cfg->DataDir = root.file("data");
        // The file lies under new/ while the row inserted below still names old/, with the same
        // file name and the same size of 100 bytes. That is the moved file which the relocation
        // can find.
        test::writeFile(root.file("new/moved.mp4"), std::string(100, 'm'));
        db.Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, file_size) VALUES "
            "('MOVED001', 'moved.mp4', 'video', 'old/moved.mp4', 100)");

        test::TaskRuns taskRuns;
        StepLog log;
        // Both doubles get the registry that RunPipeline is given too; otherwise they could not
        // see the tasks it starts.
        auto scan = std::make_shared<RecordingScanner>(log, taskRuns.tasks, *db, c.scanFails);
        auto thumbs = std::make_shared<RecordingThumbs>(log, taskRuns.tasks);
        scanner::PipelineOptions opts =
            c.request ? scanner::ScanRequestPipeline()
                      : scanner::StartUpPipeline(std::chrono::system_clock::now(), [&] { log.add("clean orphaned"); });
        opts.duplicateScan = false;  // it waits half a minute before it begins
        // The list is compared right after this call, so the steps have to be finished, not just
        // started, when it returns.
        scanner::RunPipeline({db.handle(), cfg, scan, thumbs, taskRuns.tasks, taskRuns.runs}, opts);
        EXPECT_EQ(log.steps, c.expected) << c.name;
    }
}

// Each pair holds the start-up's value first and the request's second. The start-up removes
// leftovers, makes trickplay and looks for duplicates; the request does none of these but
// relocates moved files.
TEST(RunPipeline, TheCallersDifferOnlyInTheirOptions) {
    const auto startUp = scanner::StartUpPipeline(std::chrono::system_clock::now(), [] {});
    const auto request = scanner::ScanRequestPipeline();
    EXPECT_TRUE(startUp.removeTemporariesBefore.has_value());
    EXPECT_FALSE(request.removeTemporariesBefore.has_value());
    EXPECT_EQ(std::pair(startUp.relocateMoved, request.relocateMoved), std::pair(false, true));
    EXPECT_EQ(std::pair(startUp.trickplay, request.trickplay), std::pair(true, false));
    EXPECT_EQ(std::pair(startUp.duplicateScan, request.duplicateScan), std::pair(true, false));
    // An unset callback converts to false: the request has no clean-up of orphaned files to run.
    EXPECT_FALSE(static_cast<bool>(request.cleanOrphaned));
}
