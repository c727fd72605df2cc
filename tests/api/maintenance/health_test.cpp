/*
 * Asks the running server for its health report and checks single items in it: program versions,
 * media roots, statistics, the last backup and the player. Programs are replaced by scripts on the
 * search path that log each start, so the tests can tell a fresh probe from a shared report. A
 * helper picks items by name from a new request, so changes to files, database or configuration
 * have to be made before it is called. The last test drives the sharing mechanism directly,
 * without a server.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/core/health.h"
#include "api/maintenance/fake_programs.h"
#include "api/routes_fixture.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::api::test {
namespace {

using namespace std::chrono_literals;

// Points the Ollama address at port 1 of this machine, where no such service is expected, so the
// report does not depend on what the developer has running.
class HealthLoadTest : public RoutesTest {
protected:
    void configure(config::Config& c) override { c.OllamaURL = "http://127.0.0.1:1"; }
};

// Every caller gets the whole report; all twenty share one probe run.
TEST_F(HealthLoadTest, ParallelCallersShareOneReportAndALaterCallProbesAgain) {
    FakePrograms programs;
    programs.add("ffmpeg", "ffmpeg version 9.9.9-test Copyright (c) the authors");

    // Sized before the threads start, since each one writes through a reference to its own
    // element. Growing the vector later would move the elements away under them.
    std::vector<Response> replies(20);
    std::vector<std::thread> callers;
    for (auto& reply : replies) callers.emplace_back([&] { reply = get("/api/health"); });
    // No reply may be read before its thread has ended.
    for (auto& t : callers) t.join();

    for (const auto& reply : replies) {
        ASSERT_EQ(reply.status, 200);
        auto items = parse(reply);
        ASSERT_TRUE(items.is_array());
        EXPECT_EQ(items[0]["name"], "ffmpeg");
        EXPECT_EQ(items[0]["version"], "9.9.9-test");
        EXPECT_EQ(reply.body, replies[0].body);
    }
    // Each start adds a line to a file, so one line for twenty replies means that a single probe
    // served them all.
    EXPECT_EQ(programs.starts("ffmpeg"), 1);

    // A real wait: the shared report must grow old before a call probes again.
    std::this_thread::sleep_for(6s);
    ASSERT_EQ(get("/api/health").status, 200);
    // The count goes on from the first round: one start before the wait and one after it.
    EXPECT_EQ(programs.starts("ffmpeg"), 2);
}

// Adds media roots to the configuration: two folders the tests can fill and a third, "unplugged",
// that is never created and so stands for a missing drive.
class HealthTest : public HealthLoadTest {
protected:
    void configure(config::Config& c) override {
        HealthLoadTest::configure(c);
        c.MediaPaths.set({films, photos, roots.file("unplugged")});
    }

    // The counter gives each row a chiffre of its own, such as CH000001. A failed insert ends only
    // this helper; the calling test is marked as failed but runs on.
    void addMedia(const std::string& stored, bool trashed = false) {
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, deleted_at) VALUES (?, ?, 'video', ?, ?)",
            strprintf("CH%06d", ++added_), stored, stored,
            trashed ? std::optional<std::string>("2026-01-01T00:00:00Z") : std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    // Returns a list because several items can share a name, as the media roots do. The order of
    // the report is kept.
    std::vector<json> itemsNamed(const std::string& name) {
        std::vector<json> out;
        for (const auto& item : getJSON("/api/health")) {
            if (item["name"] == name) out.push_back(item);
        }
        return out;
    }

    int added_ = 0;
    // Must stay declared before films and photos, whose initial values are built from it.
    mavlet::test::TempDir roots;
    std::string films = roots.file("Filme"), photos = roots.file("Fotos");
};

// Each root names the live items whose files lie under it, not the whole library.
TEST_F(HealthTest, EachMediaRootCountsTheFilesUnderIt) {
    for (const char* name : {"a1.mp4", "a2.mp4", "Serie/a3.mp4"}) mavlet::test::writeFile(films + "/" + name, "v");
    for (const char* name : {"b1.jpg", "b2.jpg"}) mavlet::test::writeFile(photos + "/" + name, "p");
    // Paths are stored relative to a root, so the root an item belongs to follows from where its
    // file lies. Of the two photos one is trashed, which leaves "1 files".
    for (const char* stored : {"a1.mp4", "a2.mp4", "Serie/a3.mp4", "b1.jpg"}) addMedia(stored);
    addMedia("b2.jpg", true);
    // Lies under none of the roots, so it is missing from their counts but part of the statistics:
    // 3 + 1 + 1 gives 5 media.
    addMedia("/elsewhere/outside.mp4");

    const auto roots = itemsNamed("Media path");
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0]["path"], films);
    EXPECT_EQ(roots[0]["message"], "3 files");
    EXPECT_EQ(roots[1]["path"], photos);
    EXPECT_EQ(roots[1]["message"], "1 files");
    EXPECT_EQ(roots[2]["status"], "warning");
    EXPECT_EQ(itemsNamed("Statistics")[0]["message"], "5 media, 0 tags, 0 persons");
}

// A backup made a moment ago, a second one of the same minute included, is
// the last backup at once.
TEST_F(HealthTest, TheLastBackupIsTheNewestRightAfterItIsMade) {
    auto last = itemsNamed("Last backup");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["status"], "warning");
    EXPECT_EQ(last[0]["message"], "No backups found");
    // The second round normally falls in the same minute as the first, so the newest backup cannot
    // be found by a time exact to the minute.
    for (int i = 0; i < 2; ++i) {
        addTag("Tag " + std::to_string(i));
        Response made = call("POST", "/api/backups");
        ASSERT_EQ(made.status, 200) << made.body;
        const std::string path = parse(made)["path"];
        last = itemsNamed("Last backup");
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0]["status"], "ok");
        // The report gives the bare file name, while the backup route answers with the full path,
        // so everything up to the last slash is cut off.
        EXPECT_EQ(last[0]["path"], path.substr(path.rfind('/') + 1));
        const std::string size = "(" + formatBytes(parse(made)["size"].get<uint64_t>()) + ")";
        EXPECT_TRUE(endsWith(last[0]["message"].get<std::string>(), size)) << last[0].dump();
    }
}

// Only the external player needs the configured player: the item says so,
// and a bare program name is looked for on the search path, from where it
// would be started.
TEST_F(HealthTest, AMissingPlayerSaysOnlyTheExternalPlayerWillNotOpen) {
    // The file is never written, so the configured player is missing at a known path.
    cfg->VLCPath.set(dir.file("vlc"));
    const auto player = itemsNamed("VLC");
    ASSERT_EQ(player.size(), 1u);
    EXPECT_EQ(player[0]["status"], "warning");
    EXPECT_EQ(player[0]["path"], dir.file("vlc"));
    EXPECT_EQ(player[0]["message"],
              "Not found \xE2\x80\x94 videos will not open in the external player (playback in the browser works)");
}

TEST_F(HealthTest, APlayerNamedBareIsFoundOnTheSearchPath) {
    FakePrograms programs;
    programs.add("standin-player", "Stand-in player 1.2");
    cfg->VLCPath.set("standin-player");
    const auto player = itemsNamed("VLC");
    ASSERT_EQ(player.size(), 1u);
    EXPECT_EQ(player[0]["status"], "ok") << player[0].dump();
    // The name is reported as configured, not as the full path where it was found.
    EXPECT_EQ(player[0]["path"], "standin-player");
    EXPECT_EQ(player[0]["version"], "Stand-in player 1.2");
}

// The first argument is the greatest age at which a stored value may still be handed out. The
// exception reaches the caller and stores nothing, so 7 is computed next. Within five seconds 7
// comes back in place of 8, and with an age of zero 9 is computed.
TEST(SingleFlightTest, AFailedRunIsNotReusedAndTheNextCallerComputes) {
    SingleFlight<int> flight;
    EXPECT_THROW(flight.Get(5s, []() -> int { throw std::runtime_error("probe failed"); }), std::runtime_error);
    EXPECT_EQ(flight.Get(5s, [] { return 7; }), 7);
    EXPECT_EQ(flight.Get(5s, [] { return 8; }), 7) << "a fresh value is reused";
    EXPECT_EQ(flight.Get(0s, [] { return 9; }), 9) << "an old value is not";
}

}  // namespace
}  // namespace mavlet::api::test
