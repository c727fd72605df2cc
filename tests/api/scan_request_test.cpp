/*
 * Tests what the scan request does while a scan is already running, and how media rows whose files
 * have moved find them again. The first test holds a scan open with a fake scanner shared between
 * the fixture and the handler, so the overlap does not depend on timing. The second calls the
 * relocation directly on small files and checks its count, its log and the stored paths.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/scan_request.h"
#include "api_server.h"
#include "support/media_fixtures.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

// A scanner that holds the scan slot until the test lets it go.
class BlockingScanner : public scanner::Scanner {
public:
    using scanner::Scanner::ScanAll;
    // Counts the run and wakes waitStarted(), then sleeps until release(). The wait gives up the
    // mutex while it sleeps, which lets the test thread take it.
    Result<int64_t> ScanAll(const scanner::ScanGuard&) override {
        std::unique_lock lock(mu);
        ++runs;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return int64_t{0};
    }
    // The flag is never reset, so a run that starts after the release returns at once.
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    bool waitStarted() {
        std::unique_lock lock(mu);
        // The predicate also catches a scan that started before this call. False means none began
        // within 5 seconds.
        return cv.wait_for(lock, 5s, [&] { return runs > 0; });
    }
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    bool released = false;
};

class NoThumbs : public thumbnailer::Service {
public:
    Result<int64_t> GenerateAll() override { return int64_t{0}; }
    Result<int64_t> GenerateAllTrickplay(thumbnailer::TrickplayMode) override { return int64_t{0}; }
    Result<std::string> GeneratePreviewClip(int64_t) override { return std::string(); }
    Status GenerateSingle(int64_t) override { return OkStatus(); }
    Status GenerateSingleTrickplay(int64_t) override { return OkStatus(); }
};

class ScanRequestTest : public api::test::ApiServerTest {
protected:
    void addRoutes(http::Router& r) override {
        // The fixture keeps its own pointer to the scanner, so the test steers the very object the
        // handler runs.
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
    ASSERT_TRUE(scanner->waitStarted());
    // Many requests at once: none of them starts a second run.
    std::vector<std::thread> racers;
    std::atomic<int> already{0};
    for (int i = 0; i < 8; ++i) {
        racers.emplace_back([&] {
            // Compares the whole body, so an error or a second "scan_started" leaves the count
            // short of 8.
            if (call("POST", "/api/scan").body == "{\"status\":\"already_running\"}\n") ++already;
        });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(already.load(), 8);
    scanner->release();
    // Gives a wrongly queued second run time to begin once the slot is free; without the pause the
    // count could be read too early.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(scanner->runs, 1);
}

TEST_F(ScanRequestTest, RelocationFindsASingleFileOfTheSameNameAndSize) {
    mavlet::test::TempDir root;
    cfg->MediaPaths.set({root.path()});
    mavlet::test::writeFile(root.file("neu/URLAUB.MP4"), std::string(1000, 'u'));   // moved, other case
    mavlet::test::writeFile(root.file("a/twin.mp4"), std::string(500, 't'));
    mavlet::test::writeFile(root.file("b/twin.mp4"), std::string(500, 't'));         // two candidates
    mavlet::test::writeFile(root.file("c/size.mp4"), std::string(10, 's'));          // other size
    mavlet::test::writeFile(root.file("here.mp4"), std::string(7, 'h'));             // not missing
    // Three of the four rows point to no file. Only CHIFF001 has exactly one match, 1000 bytes and
    // the same name but for case, so 3 are reported missing and 1 is moved.
    exec("INSERT INTO media (chiffre, original_name, media_type, path, file_size) VALUES "
         "('CHIFF001', 'u', 'video', 'alt/Urlaub.mp4', 1000), ('CHIFF002', 't', 'video', 'old/twin.mp4', 500),"
         "('CHIFF003', 's', 'video', 'old/size.mp4', 99), ('CHIFF004', 'h', 'video', 'here.mp4', 7)");
    testing::internal::CaptureStderr();
    EXPECT_EQ(api::autoMigratePaths(*handler), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("autoMigratePaths: 3 file(s) missing"), std::string::npos);
    EXPECT_NE(log.find("candidates with same name+size, skipping"), std::string::npos);
    // The row takes the spelling found on disk, relative to the media root.
    EXPECT_EQ(*db->QueryText("SELECT path FROM media WHERE chiffre = 'CHIFF001'"), "neu/URLAUB.MP4");
    EXPECT_EQ(*db->QueryText("SELECT path FROM media WHERE chiffre = 'CHIFF002'"), "old/twin.mp4");
    EXPECT_EQ(*db->QueryText("SELECT path FROM media WHERE chiffre = 'CHIFF003'"), "old/size.mp4");

    // Nothing missing: no work and no line.
    exec("DELETE FROM media WHERE chiffre IN ('CHIFF002', 'CHIFF003')");
    // The rows left are CHIFF001, which now points to its file, and CHIFF004, which was never
    // missing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(api::autoMigratePaths(*handler), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
