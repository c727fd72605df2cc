/*
 * Tests the scan request route and the relocation of moved files that precedes the import. A
 * blocking scanner stands in for the real import, so a test can hold a run open, look at state in
 * the middle of it and then let it finish. The fixture puts that scanner into the handler and
 * binds the route; the relocation tests instead call the function directly on rows and temporary
 * files. Tests that post a scan must release the scanner and wait until its slot is free, because
 * the run continues on after the response and uses the fixture's database.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "support/idle_thumbnailer.h"
#include "api/media/scan_request.h"
#include "api/api_server.h"
#include "scanner/relocate.h"
#include "scanner/scanner.h"
#include "support/media_fixtures.h"
#include "taskprogress/registry.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

// A scanner that holds the scan slot until the test lets it go.
class BlockingScanner : public scanner::Scanner {
public:
    using scanner::Scanner::ScanAll;
    // The callback runs with the mutex held and before the run is counted, so whatever it writes
    // is complete once waitStarted returns true. It must not lock the mutex itself or call
    // release, which would deadlock.
    Result<int64_t> ScanAll(const scanner::ScanGuard&) override {
        std::unique_lock lock(mu);
        if (onScan) onScan();
        ++runs;
        cv.notify_all();
        // Waiting gives up the mutex, which lets waitStarted and release take it meanwhile. The
        // predicate also covers a release that came before the scan: the wait then returns at
        // once.
        cv.wait(lock, [&] { return released; });
        return int64_t{0};
    }
    // The flag is never reset, so one call lets through the current run and later ones too.
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    // Returns false after five seconds without a run, so a scan that never starts fails the test
    // instead of hanging it.
    bool waitStarted() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return runs > 0; });
    }
    std::function<void()> onScan;  // runs as the import begins
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    bool released = false;
};

class NoThumbs : public test::IdleThumbnailer {};

class ScanRequestTest : public api::test::ApiServerTest {
protected:
    // Handler and test share one scanner object, which is how the test can steer the run that a
    // request starts.
    void addRoutes(http::Router& r) override {
        handler->scan = scanner;
        handler->thumb = std::make_shared<NoThumbs>();
        r.post("/api/scan", api::bindRoute(handler, api::TriggerScan));
    }
    std::shared_ptr<BlockingScanner> scanner = std::make_shared<BlockingScanner>();
};

}  // namespace

TEST_F(ScanRequestTest, ASecondRequestWhileScanningAnswersAlreadyRunning) {
    auto first = post("/api/scan");
    EXPECT_EQ(first.body, "{\"status\":\"scan_started\"}\n");
    // The racing requests must meet a run that is surely under way; without this wait they could
    // arrive before the import begins.
    ASSERT_TRUE(scanner->waitStarted());
    // Many requests at once: none of them starts a second run.
    std::vector<std::thread> racers;
    std::atomic<int> already{0};
    for (int i = 0; i < 8; ++i) {
        racers.emplace_back([&] {
            if (call("POST", "/api/scan").body == "{\"status\":\"already_running\"}\n") ++already;
        });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(already.load(), 8);
    scanner->release();
    // The run gives the scan slot back once its whole pipeline is over.
    ASSERT_TRUE(mavlet::test::waitUntil([&] { return !mavlet::scanner::ScanRunning(*scanner->slot()); }))
        << "the run ends";
    // One run for nine requests: the eight refused ones were not queued for later either.
    EXPECT_EQ(scanner->runs, 1);
}

TEST_F(ScanRequestTest, RelocationFindsASingleFileOfTheSameNameAndSize) {
    mavlet::test::TempDir root;
    cfg->MediaPaths.set({root.path()});
    mavlet::test::writeFile(root.file("neu/URLAUB.MP4"), std::string(1000, 'u'));  // moved, other case
    mavlet::test::writeFile(root.file("a/twin.mp4"), std::string(500, 't'));
    mavlet::test::writeFile(root.file("b/twin.mp4"), std::string(500, 't'));  // two candidates
    mavlet::test::writeFile(root.file("c/size.mp4"), std::string(10, 's'));   // other size
    mavlet::test::writeFile(root.file("here.mp4"), std::string(7, 'h'));      // not missing
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, file_size) VALUES "
        "('CHIFF001', 'u', 'video', 'alt/Urlaub.mp4', 1000), ('CHIFF002', 't', 'video', 'old/twin.mp4', 500),"
        "('CHIFF003', 's', 'video', 'old/size.mp4', 99), ('CHIFF004', 'h', 'video', 'here.mp4', 7)");
    testing::internal::CaptureStderr();
    // Three of the four rows point at missing files, but only CHIFF001 has exactly one match: 1000
    // bytes and a name equal apart from case. CHIFF002 has two equal candidates, and CHIFF003
    // wants 99 bytes where the file has 10.
    EXPECT_EQ(scanner::RelocateMovedFiles(*db, *cfg), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("autoMigratePaths: 3 file(s) missing"), std::string::npos);
    EXPECT_NE(log.find("candidates with same name+size, skipping"), std::string::npos);
    EXPECT_EQ(*db->QueryText("SELECT path FROM media WHERE chiffre = 'CHIFF001'"), "neu/URLAUB.MP4");
    EXPECT_EQ(*db->QueryText("SELECT path FROM media WHERE chiffre = 'CHIFF002'"), "old/twin.mp4");
    EXPECT_EQ(*db->QueryText("SELECT path FROM media WHERE chiffre = 'CHIFF003'"), "old/size.mp4");

    // Nothing missing: no work and no line.
    exec("DELETE FROM media WHERE chiffre IN ('CHIFF002', 'CHIFF003')");
    testing::internal::CaptureStderr();
    EXPECT_EQ(scanner::RelocateMovedFiles(*db, *cfg), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ScanRequestTest, MovedFilesAreRelocatedBeforeTheImportLooksForNewOnes) {
    mavlet::test::TempDir root;
    cfg->MediaPaths.set({root.path()});
    // A file of a read-only folder keeps its name: the import would take it
    // for a new item if its row did not follow it first.
    mavlet::test::writeFile(root.file("ro2/Urlaub.mp4"), std::string(1000, 'u'));
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, file_size) VALUES "
        "('CHIFF001', 'Urlaub.mp4', 'video', 'ro1/Urlaub.mp4', 1000)");
    // Stays empty if the callback never runs, so the comparison below cannot pass by accident.
    std::optional<std::string> pathAtImport;
    scanner->onScan = [&] { pathAtImport = *db->QueryText("SELECT path FROM media WHERE chiffre = 'CHIFF001'"); };
    // Released ahead of the request, so the import does not block and the later steps can follow.
    scanner->release();
    const auto since = taskprogress::Clock::now();
    EXPECT_EQ(post("/api/scan").body, "{\"status\":\"scan_started\"}\n");
    ASSERT_TRUE(scanner->waitStarted());
    {
        // The callback wrote the value on another thread under this mutex.
        std::lock_guard lock(scanner->mu);
        EXPECT_EQ(pathAtImport, "ro2/Urlaub.mp4");
    }
    // The run goes on with thumbnails and stacks over this database.
    const auto thumbsDone = [&] {
        for (const auto& t : taskRuns.tasks.All()) {
            // The start time rules out a record of an earlier run with the same ID.
            if (t.ID == "scan_thumbs" && t.StartedAt >= since && t.Status != taskprogress::TaskStatus::Running) {
                return true;
            }
        }
        return false;
    };
    // A failed expectation does not leave the test, so the wait for the slot below still happens
    // before the locals and the database go away.
    EXPECT_TRUE(mavlet::test::waitUntil(thumbsDone)) << "the thumbnails step ends";
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return !mavlet::scanner::ScanRunning(*scanner->slot()); }))
        << "the stacks step ends";
}

TEST_F(ScanRequestTest, RelocationNeverPointsARowAtAFileAnotherRowNames) {
    mavlet::test::TempDir root;
    cfg->MediaPaths.set({root.path()});
    // The data directory lies inside the media root, so a walk of the root could come across the
    // system's own files.
    cfg->DataDir = root.file("data");
    mavlet::test::writeFile(root.file("new/taken.mp4"), std::string(300, 'a'));         // a live row's file
    mavlet::test::writeFile(root.file("moved/twice.mp4"), std::string(40, 'b'));        // sought by two rows
    mavlet::test::writeFile(root.file("t/trashed.mp4"), std::string(50, 'c'));          // a trashed row's file
    mavlet::test::writeFile(root.file("data/previews/own.mp4"), std::string(60, 'd'));  // the system's own
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, file_size, deleted_at) VALUES "
        "('LIVE0001', 't', 'video', 'new/taken.mp4', 300, NULL),"
        "('GONE0001', 't', 'video', 'old/taken.mp4', 300, NULL),"
        "('GONE0002', 'w', 'video', 'a/twice.mp4', 40, NULL),"
        "('GONE0003', 'w', 'video', 'b/twice.mp4', 40, NULL),"
        "('TRASH001', 'x', 'video', 't/trashed.mp4', 50, '2024-01-01T00:00:00Z'),"
        "('GONE0004', 'x', 'video', 'old/trashed.mp4', 50, NULL),"
        "('GONE0005', 'o', 'video', 'old/own.mp4', 60, NULL)");
    testing::internal::CaptureStderr();
    // Only GONE0002 moves. It claims moved/twice.mp4, so GONE0003, which seeks the same name and
    // 40 bytes, keeps its old path. The files sought by GONE0001 and GONE0004 belong to a live and
    // a trashed row, and GONE0005 matches only a file under the data directory.
    EXPECT_EQ(scanner::RelocateMovedFiles(*db, *cfg), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("belongs to another item, skipping"), std::string::npos) << log;
    const std::pair<const char*, const char*> expected[] = {
        {"GONE0001", "old/taken.mp4"},   {"GONE0002", "moved/twice.mp4"}, {"GONE0003", "b/twice.mp4"},
        {"GONE0004", "old/trashed.mp4"}, {"GONE0005", "old/own.mp4"},
    };
    for (const auto& [chiffre, path] : expected) {
        EXPECT_EQ(*db->QueryText(std::string("SELECT path FROM media WHERE chiffre = '") + chiffre + "'"), path)
            << chiffre;
    }
}
