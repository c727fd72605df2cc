// The real executable: requests to the inference server's quality, content
// and age services that wait on a slow server end with the shutdown instead
// of holding it up until their time-out.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "../ai/ai_standin.h"
#include "../http/http_client.h"
#include "db/db.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The library the server finds at its start: the photo, a face on it, and the
// settings the content and age routes need.
void prepareLibrary(const std::string& dataDir) {
    std::filesystem::create_directories(dataDir);
    auto database = db::OpenTuned(dataDir, config::DBTuning{});
    ASSERT_TRUE(database.ok()) << database.error().message;
    ASSERT_TRUE(db::Migrate(**database).ok());
    ASSERT_TRUE((*database)
                    ->ExecScript("INSERT INTO media (id, chiffre, original_name, media_type, path) VALUES "
                                 "(1, 'ABCDE123', 'a', 'photo', 'a.jpg');"
                                 "INSERT INTO settings (key, value) VALUES ('nsfwClassificationEnabled', 'true'), "
                                 "('expertMode', 'true'), ('ageEstimationEnabled', 'true');"
                                 "INSERT INTO persons (id, name) VALUES (1, 'Ann');"
                                 "INSERT INTO media_persons (id, media_id, person_id) VALUES (1, 1, 1);"
                                 "INSERT INTO face_embeddings (id, media_person_id) VALUES (1, 1);")
                    .ok());
    (*database)->Close();
}

}  // namespace

TEST(InferenceShutdown, SlowQualityContentAndAgeRequestsEndWithTheProcess) {
    test::TempDir photos;
    test::makeImage(photos.file("a.jpg"));
    const char* endpoints[] = {"/quality/score", "/nsfw/classify", "/age/estimate"};
    nlohmann::json delays;
    for (const char* e : endpoints) delays[e] = 60;  // far longer than the test waits
    test::AIStandIn inference({{"delay", delays}});
    // The stand-in holds the inference port, so the server talks to it and
    // starts no script of its own; the drain would wait half a minute.
    test::ServerProcess server(nlohmann::json{
        {"media_paths", {photos.path()}},
        {"concurrency", {{"inference_port", inference.port()}}},
        {"timeouts",
         {{"shutdown_grace", 30}}}}.dump());
    prepareLibrary(server.dataDir());
    ASSERT_TRUE(server.start()) << server.stderrText();

    const std::string id = "1";
    const std::string targets[] = {"/api/media/" + id + "/quality", "/api/media/" + id + "/nsfw-classify",
                                   "/api/faces/1/age?confirm=yes"};
    std::vector<std::future<std::optional<http::test::Response>>> replies;
    for (const auto& target : targets) {
        replies.push_back(std::async(std::launch::async, [&server, target] {
            http::test::Connection c(server.port());
            c.sendRequest("POST", target, {"Authorization: Bearer " + server.token()});
            return c.readResponse(90s);
        }));
    }
    auto allAsked = [&] {
        size_t asked = 0;
        for (const char* e : endpoints) {
            for (const auto& r : inference.requests()) {
                if (r["path"] == e) {
                    ++asked;
                    break;
                }
            }
        }
        return asked == std::size(endpoints);
    };
    if (!test::waitUntil(allAsked)) {
        for (auto& reply : replies) {
            if (reply.wait_for(0s) != std::future_status::ready) continue;
            auto r = reply.get();
            ADD_FAILURE() << "answered before the shutdown: " << (r ? std::to_string(r->status) + " " + r->body : "-");
        }
        FAIL() << "the inference server was not asked by every route\n" << server.stderrText();
    }

    const auto stopAt = Clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(40s), 0) << server.stderrText();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt);
    RecordProperty("shutdown_ms", static_cast<int>(took.count()));
    // Requests left waiting would hold the stop for the whole 30 s grace (their
    // replies take 60 s); cut off, the stop takes a moment, several seconds on
    // a loaded machine.
    EXPECT_LT(took, 15s) << took.count() << " ms";
    for (auto& reply : replies) {
        auto r = reply.get();
        if (r) {
            EXPECT_NE(r->status, 200) << "a cut-short request reports no result";
        }
    }
}
