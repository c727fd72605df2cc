/*
 * Checks over HTTP how media files are compared with the hashes stored in their rows: the fixity
 * run with its counters, the report of the last run, and the file-integrity health route. Tests
 * usually store a file with a matching row through addHashed, then change the file, the table or
 * the path and read the report. Only one run may be active at a time, which a named pipe makes
 * visible by stopping the first run in the middle of its read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "api/core/health.h"
#include "api/fileops_fixture.h"
#include "platform/hash.h"
#include "support/wait.h"

using namespace mavlet;
using api::test::FileopsTest;
using namespace std::chrono_literals;

namespace {

class FixityRoutesTest : public FileopsTest {
protected:
    // Adds the health route to the base's own, so that the last test can put both checks over the
    // same files.
    void addRoutes(http::Router& r) override {
        FileopsTest::addRoutes(r);
        r.get("/api/health/file-integrity",
              [h = handler](http::Request& req, http::ResponseWriter& w) { api::CheckFileIntegrity(*h, req, w); });
    }
    // The hash is computed from `content` and not read back from disk, so file and row agree until
    // a test rewrites the file.
    int64_t addHashed(const std::string& name, const std::string& content) {
        mavlet::test::writeFile(media.file(name), content);
        return addMedia({.path = name, .hash = platform::SHA256Hex(content)});
    }
};

}  // namespace

TEST_F(FixityRoutesTest, LastBeforeAnyRunIsTheZeroReport) {
    auto r = get("/api/fixity/last");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"started_at\":\"0001-01-01T00:00:00Z\",\"ended_at\":\"0001-01-01T00:00:00Z\",\"checked\":0,\"ok\":0,"
              "\"missing\":0,\"mismatch\":0,\"skipped\":0}\n");
}

TEST_F(FixityRoutesTest, CheckReportsAndDetectsAChangedFile) {
    addHashed("a.mkv", "alpha");
    const int64_t b = addHashed("b.mkv", "beta");
    // A row without a hash has nothing to be compared with and is left out of the count: 2 of 3
    // rows are checked.
    addMedia({.path = "unhashed.mkv"});

    auto first = parse(post("/api/fixity/check"));
    EXPECT_EQ(first["checked"], 2);
    EXPECT_EQ(first["ok"], 2);
    EXPECT_EQ(first["mismatch"], 0);
    EXPECT_FALSE(first.contains("errors"));

    mavlet::test::writeFile(media.file("b.mkv"), "tampered");
    auto r = post("/api/fixity/check");
    ASSERT_EQ(r.status, 200);
    auto second = parse(r);
    EXPECT_EQ(second["checked"], 2);
    EXPECT_EQ(second["ok"], 1);
    EXPECT_EQ(second["mismatch"], 1);
    EXPECT_EQ(
        queryText("SELECT details FROM audit_log WHERE action = 'fixity_fail' AND object_id = " + std::to_string(b)),
        "mismatch: expected=" + platform::SHA256Hex("beta") + " actual=" + platform::SHA256Hex("tampered"));
    // The last report is the second run's, also for a handler built anew (a restart).
    EXPECT_EQ(get("/api/fixity/last").body, r.body);
    auto restarted = api::New(db, cfg, taskRuns.tasks, taskRuns.runs, {});
    EXPECT_EQ(fixity::ToJSON(restarted->fixity->LastRun()).dump() + "\n", r.body);
}

TEST_F(FixityRoutesTest, ALimitThatIsNotAboveZeroChecksEverything) {
    for (int i = 0; i < 3; ++i) addHashed("f" + std::to_string(i), "x" + std::to_string(i));
    for (const char* query : {"", "?limit=abc", "?limit=0", "?limit=-5"}) {
        EXPECT_EQ(parse(post(std::string("/api/fixity/check") + query))["checked"], 3) << query;
    }
    EXPECT_EQ(parse(post("/api/fixity/check?limit=2"))["checked"], 2);
}

TEST_F(FixityRoutesTest, ASecondCheckWhileOneRunsIsRefused) {
    // A named pipe holds the first check in its read until the test writes.
    const std::string fifo = media.file("held.mkv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    addMedia({.path = "held.mkv", .hash = platform::SHA256Hex("expected")});
    // The request is answered only when its check ends, so it needs a thread of its own while the
    // test goes on.
    auto first = std::async(std::launch::async, [&] { return post("/api/fixity/check"); });

    // The first check is inside the pipe once a writer can open it.
    int writer = -1;
    // With O_NONBLOCK the open fails as long as nobody reads the pipe, so success shows that the
    // check has begun its read.
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    ASSERT_GE(writer, 0);
    auto refused = post("/api/fixity/check");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "fixity check already running\n");
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");

    // These bytes do not hash to the row's value, which gives the mismatch below. The close after
    // them is the end of file that the check reads up to; without it the first request would not
    // finish.
    ASSERT_EQ(::write(writer, "other", 5), 5);
    ::close(writer);
    auto done = first.get();
    ASSERT_EQ(done.status, 200);
    EXPECT_EQ(parse(done)["mismatch"], 1);
    // Free again (over a plain file now: the pipe has no writer left).
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    // The same path now holds the text whose hash the row has carried from the start.
    mavlet::test::writeFile(fifo, "expected");
    auto again = post("/api/fixity/check");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(parse(again)["ok"], 1);
}

TEST_F(FixityRoutesTest, AFailedMediaQueryAnswers409) {
    exec("ALTER TABLE media RENAME TO media_elsewhere");
    auto r = post("/api/fixity/check");
    EXPECT_EQ(r.status, 409);
    // rfind from position 0 tests for a prefix; the rest is the database's own message and is left
    // open.
    EXPECT_EQ(r.body.rfind("query media: ", 0), 0u) << r.body;
}

// Neither hash check reads a media file through a link out of the media
// roots (the row's error says why); a link that stays inside a root is
// checked as the file it leads to.
TEST_F(FixityRoutesTest, HashChecksReadNoFileThroughALinkOutOfTheRoots) {
    mavlet::test::TempDir outside;
    mavlet::test::writeFile(outside.file("secret"), "secret");
    std::filesystem::create_symlink(outside.file("secret"), media.file("away.mkv"));
    // The hash is that of the outside file, so a check that followed the link would report 2 ok
    // instead of 1.
    const int64_t away = addMedia({.path = "away.mkv", .hash = platform::SHA256Hex("secret")});
    std::filesystem::create_directories(media.file("sub"));
    mavlet::test::writeFile(media.file("sub/real.mkv"), "inside");
    std::filesystem::create_symlink(media.file("sub/real.mkv"), media.file("inner.mkv"));
    addMedia({.path = "inner.mkv", .hash = platform::SHA256Hex("inside")});

    auto fixity = parse(post("/api/fixity/check"));
    // The refused row is counted as checked but is neither ok, missing nor a mismatch; it shows
    // only among the errors.
    EXPECT_EQ(fixity["checked"], 2);
    EXPECT_EQ(fixity["ok"], 1);
    EXPECT_EQ(fixity["missing"], 0);
    EXPECT_EQ(fixity["mismatch"], 0);
    ASSERT_EQ(fixity["errors"].size(), 1u) << fixity.dump();
    EXPECT_EQ(fixity["errors"][0],
              "media " + std::to_string(away) + ": outside the media roots: " + media.file("away.mkv"));

    auto integrity = parse(get("/api/health/file-integrity"));
    EXPECT_EQ(integrity["verified"], 1);
    EXPECT_EQ(integrity["mismatched"], 0);
    EXPECT_EQ(integrity["total"], 2);
    for (const auto& file : integrity["files"]) {
        // Picks the refused row by its id, so the order of the files does not matter.
        if (file["id"] != away) continue;
        EXPECT_EQ(file["actual_hash"], "");
        EXPECT_EQ(file["error"], "cannot open: outside the media roots: " + media.file("away.mkv"));
    }
}
