// SIGTERM to the real binary while "remake all thumbnails" runs: the run
// ends at the stop, every item it did not reach keeps its thumbnail, and the
// log says the run was stopped rather than that the thumbnails were remade.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "../http/http_client.h"
#include "db/db.h"
#include "support/media_fixtures.h"
#include "support/server_database.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace mavlet {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kItems = 12;

// The first ffmpeg on the test's own PATH.
std::string realFFmpeg() {
    std::stringstream dirs(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/ffmpeg").c_str(), X_OK) == 0) return dir + "/ffmpeg";
    }
    return "/usr/bin/ffmpeg";
}

// Puts the real ffmpeg first on the server's PATH behind a gate: while the
// file "hold" lies beside it, each run that writes a thumbnail leaves a
// "held.<pid>" mark and waits until the file is gone.
void gateFFmpeg(const test::ServerProcess& server) {
    const std::string wrapper = server.dir() + "/stub/ffmpeg";
    test::writeFile(wrapper,
                    "#!/bin/sh\n"
                    "dir=$(dirname \"$0\")\n"
                    "case \"$*\" in */thumbs/*)\n"
                    "  if [ -e \"$dir/hold\" ]; then\n"
                    "    touch \"$dir/held.$$\"\n"
                    "    while [ -e \"$dir/hold\" ]; do sleep 0.05; done\n"
                    "  fi;;\n"
                    "esac\n"
                    "exec " +
                        realFFmpeg() + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
}

bool anyHeld(const std::string& stub) {
    for (const auto& e : fs::directory_iterator(stub)) {
        if (e.path().filename().string().rfind("held.", 0) == 0) return true;
    }
    return false;
}

TEST(RemakeStop, AShutdownDuringRemakeAllKeepsTheThumbnailsNotReached) {
    test::TempDir media;
    const auto settled = fs::file_time_type::clock::now() - 1h;
    for (int i = 0; i < kItems; ++i) {
        const std::string name = media.file("pic_" + std::to_string(i) + ".png");
        test::makeImage(name, 32, 24);
        fs::last_write_time(name, settled);
    }
    test::ServerProcess server(json{
        {"media_paths", {media.path()}},
        {"ollama_url", "http://127.0.0.1:1"},
        {"concurrency", {{"heavy_ops", 2}}},
        {"timeouts",
         {{"shutdown_grace", 30}}}}.dump());
    gateFFmpeg(server);
    ASSERT_TRUE(server.start()) << server.stderrText();
    auto database = test::openServerDatabase(server);
    ASSERT_TRUE(database);
    auto count = [&](const std::string& sql) {
        auto n = database->QueryInt(sql);
        return n.ok() ? n->value_or(-1) : -1;
    };
    // The start-up pipeline makes every thumbnail first.
    ASSERT_TRUE(test::waitUntil(
        [&] { return count("SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL") == kItems; }, 120s))
        << server.stderrText();

    const std::string stub = server.dir() + "/stub";
    test::writeFile(stub + "/hold", "");
    auto started = http::test::request(server.port(), "POST", "/api/thumbnails/regenerate",
                                       {"Authorization: Bearer " + server.token(), "Content-Type: application/json"},
                                       "{\"only_missing\":false}");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->body, "{\"status\":\"regeneration_started\"}\n");
    // The first remakes wait at the gate; the others are not reached yet.
    ASSERT_TRUE(test::waitUntil([&] { return anyHeld(stub); }, 60s)) << server.stderrText();

    server.signal(SIGTERM);
    fs::remove(stub + "/hold");
    EXPECT_EQ(server.waitExit(60s), 0) << server.stderrText();
    const std::string log = server.stderrText();

    EXPECT_EQ(log.find("Thumbnails regenerated"), std::string::npos) << log;
    EXPECT_NE(log.find("Thumbnail regeneration stopped by the shutdown: "), std::string::npos) << log;
    EXPECT_NE(log.find("not reached before the stop"), std::string::npos) << log;
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE thumb_path = id || '.jpg'"), kItems);
    for (int64_t id = 1; id <= kItems; ++id) {
        const std::string thumb = server.dataDir() + "/thumbs/" + std::to_string(id) + ".jpg";
        std::error_code ec;
        EXPECT_GT(fs::file_size(thumb, ec), 0u) << thumb;
    }
}

}  // namespace
}  // namespace mavlet
