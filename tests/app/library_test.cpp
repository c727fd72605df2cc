// The library pipeline and the scan request through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <thread>

#include "../http/http_client.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::optional<http::test::Response> call(const test::ServerProcess& s, const std::string& method,
                                         const std::string& target) {
    return http::test::request(s.port(), method, target, {"Authorization: Bearer " + s.token()});
}

// Reads one number from the server's database (WAL lets us read beside it).
int64_t queryInt(const std::string& dbPath, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return v;
}

// The server's waiting periods divided by five: its scanner takes a file as
// settled after two looks 0.4 s apart, once it is 1 s old (instead of 2 s and
// 5 s), so a test does not wait them out at every scan.
void shortenPeriods(test::ServerProcess& server) { server.setEnv("MAVLET_TEST_PERIOD_DIVISOR", "5"); }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return test::waitUntil(done, timeout);
}

}  // namespace

TEST(Library, StartupPipelineImportsAndMakesThumbnailsThenScanRequestFindsNewFiles) {
    test::TempDir media;
    test::makeClip(media.file("Urlaub/strand.mp4"), 2);
    test::makeImage(media.file("Urlaub/foto.png"));
    const json config = {{"media_paths", {media.path()}}, {"ollama_url", "http://127.0.0.1:1"}};
    test::ServerProcess server(config.dump());
    shortenPeriods(server);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string dbPath = server.dataDir() + "/mavlet.db";

    ASSERT_TRUE(
        waitFor([&] { return queryInt(dbPath, "SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL") == 2; }, 60s))
        << server.stderrText();
    EXPECT_TRUE(test::exists(server.dataDir() + "/thumbs/1.jpg") || test::exists(server.dataDir() + "/thumbs/2.jpg"));
    EXPECT_NE(server.stderrText().find("Scan complete: 2 media files found"), std::string::npos);
    // The imported files carry their chiffre as name now.
    EXPECT_FALSE(test::exists(media.file("Urlaub/strand.mp4")));

    test::makeImage(media.file("neu/bild.jpg"));
    auto started = call(server, "POST", "/api/scan");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->body, "{\"status\":\"scan_started\"}\n");
    ASSERT_TRUE(
        waitFor([&] { return queryInt(dbPath, "SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL") == 3; }, 60s))
        << server.stderrText();
    EXPECT_NE(server.stderrText().find("Manual scan complete: 1 new files"), std::string::npos);

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

// The import renames a video to its chiffre and its subtitles along with
// it: the player's subtitle track serves the cues of the .srt beside it.
TEST(Library, AnImportedVideoPlaysTheSubtitlesBesideIt) {
    test::TempDir media;
    test::makeClip(media.file("Urlaub/strand.mp4"), 2);
    test::writeFile(
        media.file("Urlaub/strand.srt"),
        "1\r\n00:00:00,500 --> 00:00:01,500\r\nAm Strand\r\n\r\n2\r\n00:00:01,500 --> 00:00:02,000\r\nWellen\r\n");
    const json config = {{"media_paths", {media.path()}}, {"ollama_url", "http://127.0.0.1:1"}};
    test::ServerProcess server(config.dump());
    shortenPeriods(server);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string dbPath = server.dataDir() + "/mavlet.db";
    ASSERT_TRUE(waitFor([&] { return queryInt(dbPath, "SELECT COUNT(*) FROM media") == 1; }, 60s))
        << server.stderrText();
    const std::string subtitles =
        "/api/media/" + std::to_string(queryInt(dbPath, "SELECT id FROM media")) + "/subtitles";

    // The row names the chiffre file from the start; its subtitles follow the rename.
    std::optional<http::test::Response> served;
    ASSERT_TRUE(waitFor(
        [&] {
            served = call(server, "GET", subtitles);
            return served && served->status == 200;
        },
        60s))
        << (served ? served->body : "no reply") << server.stderrText();
    EXPECT_EQ(served->header("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(served->body,
              "WEBVTT\n\n1\n00:00:00.500 --> 00:00:01.500\nAm Strand\n\n2\n00:00:01.500 --> 00:00:02.000\nWellen\n");
    // Once the marker rewrite's temporary is gone: the video and its subtitles, by one chiffre.
    std::vector<std::string> names;
    ASSERT_TRUE(waitFor(
        [&] {
            names = test::entryNames(media.file("Urlaub"));
            return names.size() == 2;
        },
        60s))
        << testing::PrintToString(names);
    EXPECT_EQ(names[0].substr(0, 8) + ".srt", names[1]) << testing::PrintToString(names);
    EXPECT_EQ(names[0].substr(8), ".mp4") << names[0];

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

// A phone's HEIC photo is imported like any photo: its size in the detail
// reply, a thumbnail made of it.
TEST(Library, AHEICPhotoIsImportedWithItsResolutionAndAThumbnail) {
    test::TempDir media;
    test::makeHEIF(media.file("Handy/IMG_0001.HEIC"), 64, 48, 1);
    const json config = {{"media_paths", {media.path()}}, {"ollama_url", "http://127.0.0.1:1"}};
    test::ServerProcess server(config.dump());
    shortenPeriods(server);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string dbPath = server.dataDir() + "/mavlet.db";
    ASSERT_TRUE(
        waitFor([&] { return queryInt(dbPath, "SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL") == 1; }, 60s))
        << server.stderrText();

    auto detail = call(server, "GET", "/api/media/" + std::to_string(queryInt(dbPath, "SELECT id FROM media")));
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->status, 200) << detail->body;
    const json item = json::parse(detail->body);
    EXPECT_EQ(item["media_type"], "photo");
    EXPECT_EQ(item["resolution"], "64x48");

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(Library, HealthReportNeedsNoTokenAndListsEveryCheck) {
    test::TempDir media;
    const json config = {{"media_paths", {media.path(), media.file("missing")}}, {"ollama_url", "http://127.0.0.1:1"}};
    test::ServerProcess server(config.dump());
    ASSERT_TRUE(server.start()) << server.stderrText();
    // The automatic backup of the start is recorded once it is verified.
    ASSERT_TRUE(
        waitFor([&] { return queryInt(server.dataDir() + "/mavlet.db", "SELECT COUNT(*) FROM backups") == 1; }, 30s))
        << server.stderrText();
    auto r = http::test::request(server.port(), "GET", "/api/health");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto items = json::parse(r->body);
    std::vector<std::string> names;
    for (auto& item : items) names.push_back(item["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "VLC", "Ollama", "Database", "Media path", "Media path",
                                               "Disk space", "Last backup", "Statistics"}));
    EXPECT_EQ(items[0]["status"], "ok");
    EXPECT_EQ(items[2]["message"], "Not reachable \xE2\x80\x94 face scan disabled");
    EXPECT_EQ(items[3]["status"], "ok");
    EXPECT_EQ(items[4]["status"], "ok");
    EXPECT_EQ(items[5]["status"], "warning");
    EXPECT_EQ(items[7]["status"], "ok");
    EXPECT_EQ(items[7]["path"].get<std::string>().rfind("mavlet_", 0), 0u);

    auto integrity = call(server, "GET", "/api/health/file-integrity");
    ASSERT_TRUE(integrity);
    EXPECT_EQ(integrity->body, "{\"verified\":0,\"mismatched\":0,\"total\":0,\"files\":null}\n");
}

TEST(Library, AStartWithTheMediaRootOfflineKeepsItsThumbnails) {
    test::TempDir media;
    const std::string root = media.file("library-root");
    test::makeClip(root + "/strand.mp4", 2);
    test::makeImage(root + "/foto.png");
    const json config = {{"media_paths", {root}}, {"ollama_url", "http://127.0.0.1:1"}};
    test::ServerProcess server(config.dump());
    shortenPeriods(server);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string dbPath = server.dataDir() + "/mavlet.db";
    ASSERT_TRUE(
        waitFor([&] { return queryInt(dbPath, "SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL") == 2; }, 60s))
        << server.stderrText();
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitExit(), 0);
    const auto thumbs = test::entryNames(server.dataDir() + "/thumbs");
    ASSERT_EQ(thumbs.size(), 2u);

    // The drive is unplugged: the root is gone while the server starts.
    std::filesystem::rename(root, media.file("unplugged"));
    ASSERT_TRUE(server.start()) << server.stderrText();
    ASSERT_TRUE(waitFor([&] { return server.stderrText().find("Thumbnails generated") != std::string::npos; }, 60s))
        << server.stderrText();
    EXPECT_EQ(test::entryNames(server.dataDir() + "/thumbs"), thumbs);
    EXPECT_EQ(queryInt(dbPath, "SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL"), 2);
    EXPECT_EQ(server.stderrText().find("orphaned media entries"), std::string::npos) << server.stderrText();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(Library, AKillDuringTheMarkerRewriteLeavesNoTemporaryForTheNextStart) {
    test::TempDir media;
    test::makeClip(media.file("clip.mp4"), 2);
    const json config = {{"media_paths", {media.path()}}, {"ollama_url", "http://127.0.0.1:1"}};
    test::ServerProcess server(config.dump());
    shortenPeriods(server);
    // An ffmpeg that writes part of its output and then hangs, as a rewrite of
    // a large file would when the process is killed.
    const std::string stub = server.dir() + "/stub/ffmpeg";
    test::writeFile(stub,
                    "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/ffmpeg.pid\"\n"
                    "for last; do :; done\nhead -c 4096 \"$3\" > \"$last\"\nexec sleep 120\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    ASSERT_TRUE(server.start()) << server.stderrText();

    auto leftover = [&]() -> std::string {
        for (const auto& name : test::entryNames(media.path())) {
            if (name.find(".tmp") != std::string::npos) return name;
        }
        return "";
    };
    // The kill lands while the stand-in runs: it has started and written part
    // of the temporary.
    const std::string pidFile = server.dir() + "/stub/ffmpeg.pid";
    auto rewriting = [&] { return !leftover().empty() && test::exists(pidFile) && !test::readFile(pidFile).empty(); };
    ASSERT_TRUE(waitFor(rewriting, 60s)) << server.stderrText();
    server.signal(SIGKILL);
    server.waitExit();
    ::kill(std::stoi(test::readFile(pidFile)), SIGKILL);  // gone with the server already, or now
    const std::string temporary = leftover();
    ASSERT_EQ(test::entryNames(media.path()).size(), 2u);  // the chiffre file and the half-written copy

    // The next start runs the real ffmpeg again.
    std::filesystem::remove(stub);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string dbPath = server.dataDir() + "/mavlet.db";
    ASSERT_TRUE(waitFor([&] { return server.stderrText().find("Thumbnails generated") != std::string::npos; }, 60s))
        << server.stderrText();
    EXPECT_EQ(queryInt(dbPath, "SELECT COUNT(*) FROM media"), 1);
    EXPECT_EQ(queryInt(dbPath, "SELECT COUNT(*) FROM media WHERE path LIKE '%.tmp%'"), 0);
    EXPECT_FALSE(test::exists(media.file(temporary))) << temporary;
    EXPECT_EQ(test::entryNames(media.path()).size(), 1u);
    EXPECT_NE(server.stderrText().find("Removed 1 leftover temporary file"), std::string::npos);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}
