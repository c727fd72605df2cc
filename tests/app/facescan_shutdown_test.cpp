// The real executable: a face scan waiting on the vision model does not hold
// up the shutdown, and its thread is done before the database closes.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "../http/http_client.h"
#include "db/db.h"
#include "db/writer.h"
#include "support/media_fixtures.h"
#include "support/server_process.h"
#include "support/standin.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

TEST(FaceScanShutdown, AScanWaitingOnTheModelEndsWithTheProcess) {
    test::TempDir photos;
    test::makeImage(photos.file("a.jpg"));
    // The model takes a minute to answer: far longer than the test waits.
    test::StandInServer ollama("tests/ollama/ollama_server.py", {"--model", "qwen2.5vl:7b", "--delay", "60"});
    // The photo lies under a media root: no other file is handed to a model.
    test::ServerProcess server(nlohmann::json{{"ollama_url", ollama.url()}, {"media_paths", {photos.path()}}}.dump());
    ASSERT_TRUE(server.start()) << server.stderrText();
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitExit(), 0);
    {
        // The start-up scan may have imported the photo already.
        auto database = db::OpenTuned(server.dataDir(), config::DBTuning{});
        ASSERT_TRUE(database.ok()) << database.error().message;
        ASSERT_TRUE((*database)
                        ->Writer()
                        .Exec("INSERT OR IGNORE INTO media (chiffre, original_name, media_type, path) VALUES "
                              "('ABCDE123', 'a.jpg', 'photo', ?)",
                              photos.file("a.jpg"))
                        .ok());
        ASSERT_TRUE((*database)
                        ->ExecScript("INSERT INTO consent_log (consent_type, granted, granted_at) VALUES "
                                     "('face_recognition', 1, strftime('%Y-%m-%dT%H:%M:%SZ','now'))")
                        .ok());
        (*database)->Close();
    }
    ASSERT_TRUE(server.start()) << server.stderrText();
    auto started =
        http::test::request(server.port(), "POST", "/api/face-scan/start", {"Authorization: Bearer " + server.token()});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->body, "{\"status\":\"started\"}\n");
    auto asked = [&] {
        for (const auto& r : ollama.requests()) {
            if (r["path"] == "/api/generate") return true;
        }
        return false;
    };
    ASSERT_TRUE(test::waitUntil(asked)) << server.stderrText();

    const auto stopAt = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0) << server.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 20s);

    // The cut-short item is left for the next scan; the run itself ended.
    auto database = db::OpenTuned(server.dataDir(), config::DBTuning{});
    ASSERT_TRUE(database.ok());
    EXPECT_EQ((*database)->QueryText("SELECT status FROM scan_queue")->value_or(""), "error");
    EXPECT_EQ((*database)->QueryText("SELECT status FROM job_queue WHERE job_type = 'face_scan'")->value_or(""),
              "done");
    (*database)->Close();
}
