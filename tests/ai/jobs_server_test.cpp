// The AI job queue of the real executable, with the Ollama stand-in or no
// peer at all: a stop ends the task of every job type it cuts short, a
// whole-library analysis is one request fed to the worker as it drains, and
// a job whose peer is missing says so in its task instead of counting
// through the library.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "db/db.h"
#include "db/writer.h"
#include "http/http_client.h"
#include "support/server_process.h"
#include "support/standin.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

// A server whose library holds `items` photos with thumbnails of their own
// and the AI analysis consent; the ids are 1 to `items`.
class Library {
public:
    Library(nlohmann::json config, int items) : server(withMediaRoot(std::move(config), media.path())) {
        EXPECT_TRUE(server.start());
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 0);
        fill(items);
        EXPECT_TRUE(server.start());
    }

    nlohmann::json call(const std::string& method, const std::string& path, const std::string& body = "",
                        int* status = nullptr) {
        auto r =
            http::test::request(server.port(), method, path,
                                {"Authorization: Bearer " + server.token(), "Content-Type: application/json"}, body);
        if (status) *status = r ? r->status : 0;
        if (!r) return nullptr;
        return nlohmann::json::parse(r->body, nullptr, false);
    }
    nlohmann::json tasks() { return call("GET", "/api/tasks/progress"); }
    std::string ids() const {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 1; i <= items_; ++i) list.push_back(i);
        return nlohmann::json{{"ids", list}}.dump();
    }

    test::TempDir media;  // before the server, whose configuration names it
    test::ServerProcess server;

private:
    static std::string withMediaRoot(nlohmann::json config, const std::string& root) {
        config["media_paths"] = {root};
        return config.dump();
    }

    void fill(int items) {
        items_ = items;
        auto database = db::OpenTuned(server.dataDir(), config::DBTuning{});
        ASSERT_TRUE(database.ok()) << database.error().message;
        auto& w = (*database)->Writer();
        ASSERT_TRUE(w.Exec("INSERT INTO consent_log (consent_type, granted, granted_at) "
                           "VALUES ('ai_analysis', 1, strftime('%Y-%m-%dT%H:%M:%SZ','now'))")
                        .ok());
        std::filesystem::create_directories(server.dataDir() + "/thumbs");
        for (int i = 1; i <= items; ++i) {
            const std::string thumb = "t" + std::to_string(i) + ".jpg";
            test::writeFile(server.dataDir() + "/thumbs/" + thumb, "thumbnail " + std::to_string(i));
            // A row whose file is gone loses its thumbnail at the start.
            test::writeFile(media.file("p" + std::to_string(i) + ".jpg"), "photo " + std::to_string(i));
            ASSERT_TRUE(w.Exec("INSERT INTO media (id, chiffre, original_name, media_type, path, duration_seconds, "
                               "thumb_path) VALUES (?, ?, ?, 'photo', ?, 0, ?)",
                               i, "AB" + std::to_string(100000 + i), "p" + std::to_string(i) + ".jpg",
                               "p" + std::to_string(i) + ".jpg", thumb)
                            .ok());
        }
        (*database)->Close();
    }
    int items_ = 0;
};

std::vector<std::string> runningTasks(const nlohmann::json& tasks) {
    std::vector<std::string> out;
    if (!tasks.is_array()) return out;
    for (const auto& t : tasks) {
        if (t.value("status", "") == "running") out.push_back(t.value("id", ""));
    }
    return out;
}

std::optional<nlohmann::json> taskOf(const nlohmann::json& tasks, const std::string& id) {
    if (!tasks.is_array()) return std::nullopt;
    for (const auto& t : tasks) {
        if (t.value("id", "") == id) return t;
    }
    return std::nullopt;
}

size_t generateRequests(const test::StandInServer& ollama) {
    size_t n = 0;
    for (const auto& r : ollama.requests()) n += r.value("path", "") == "/api/generate";
    return n;
}

}  // namespace

TEST(AIJobsServer, AStopEndsTheTaskOfEveryJobTypeItCutsShort) {
    test::StandInServer ollama("tests/ollama/ollama_server.py", {"--model", "llava:latest", "--delay", "0.3"});
    Library lib({{"ollama_url", ollama.url()}}, 6);
    int status = 0;
    lib.call("POST", "/api/ai/full-analyze", lib.ids(), &status);
    ASSERT_EQ(status, 200);
    // The first item's jobs are over, so every job type that runs has its task.
    ASSERT_TRUE(test::waitUntil([&] { return taskOf(lib.tasks(), "ai_semantic_dedup").has_value(); }, 60s))
        << lib.tasks().dump();
    const auto running = runningTasks(lib.tasks());
    EXPECT_GE(running.size(), 5u) << lib.tasks().dump();

    lib.call("POST", "/api/ai/jobs/stop", "", &status);
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(test::waitUntil([&] { return runningTasks(lib.tasks()).empty(); }, 10s))
        << "still running after the stop: " << lib.tasks().dump();
    const auto after = lib.tasks();
    for (const auto& id : running) {
        auto task = taskOf(after, id);
        if (task) {
            EXPECT_EQ((*task)["status"].get<std::string>(), "stopped") << id;
        }
    }
    EXPECT_EQ(lib.call("GET", "/api/ai/jobs/status")["status"], "idle");
}

TEST(AIJobsServer, AWholeLibraryAnalysisIsOneRequestFedToTheWorkerAsItDrains) {
    test::StandInServer ollama("tests/ollama/ollama_server.py", {"--model", "llava:latest"});
    // Room for two items' jobs; the paused worker drains nothing meanwhile.
    Library lib({{"ollama_url", ollama.url()}, {"concurrency", {{"ai_job_queue", 16}}}}, 12);
    int status = 0;
    lib.call("POST", "/api/ai/jobs/pause", "", &status);
    ASSERT_EQ(status, 200);
    const auto reply = lib.call("POST", "/api/ai/full-analyze", lib.ids(), &status);
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply, nlohmann::json::parse(
                         R"({"status":"queued","count":12,"message":"12 media items queued for full analysis"})"));
    lib.call("POST", "/api/ai/jobs/resume", "", &status);
    ASSERT_EQ(status, 200);

    // Every item's caption and tags were asked for, each with its own thumbnail.
    ASSERT_TRUE(test::waitUntil([&] { return generateRequests(ollama) >= 24; }, 120s))
        << generateRequests(ollama) << " model requests\n"
        << lib.server.stderrText();
    std::set<std::string> thumbnails;
    for (const auto& r : ollama.requests()) {
        if (r.value("path", "") == "/api/generate") thumbnails.insert(r["image_hashes"].dump());
    }
    EXPECT_EQ(thumbnails.size(), 12u);
    EXPECT_TRUE(test::waitUntil([&] { return lib.call("GET", "/api/ai/jobs/status")["status"] == "idle"; }, 30s));
    EXPECT_EQ(generateRequests(ollama), 24u);
}

TEST(AIJobsServer, AJobWhosePeerIsMissingSaysSoInItsTaskInsteadOfCountingThroughTheLibrary) {
    Library lib(nlohmann::json::object(), 30);  // no whisper.cpp, no models, Ollama's port closed
    int status = 0;
    lib.call("POST", "/api/ai/full-analyze", lib.ids(), &status);
    ASSERT_EQ(status, 200);

    const std::map<std::string, std::string> peers = {{"ai_transcribe", "whisper.cpp"},
                                                      {"ai_caption", "Ollama"},
                                                      {"ai_auto_tag", "Ollama"},
                                                      {"ai_clip_analysis", "CLIP model"}};
    std::map<std::string, nlohmann::json> failed;  // each task as it was seen failed
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto tasks = lib.tasks();
            for (const auto& [id, peer] : peers) {
                auto task = taskOf(tasks, id);
                if (task && (*task)["status"] == "error") failed[id] = *task;
            }
            return failed.size() == peers.size();
        },
        60s))
        << lib.tasks().dump();
    for (const auto& [id, peer] : peers) {
        const std::string message = failed[id].value("message", "");
        EXPECT_NE(message.find(peer), std::string::npos) << failed[id].dump();
        EXPECT_LE(failed[id]["current"].get<int>(), 1)
            << "the task did not count through the library: " << failed[id].dump();
    }
    EXPECT_TRUE(test::waitUntil([&] { return lib.call("GET", "/api/ai/jobs/status")["status"] == "idle"; }, 60s));
    const std::string log = lib.server.stderrText();
    for (const char* type : {"transcribe", "caption", "auto_tag", "clip_analysis"}) {
        const std::string line = std::string("AI jobs ") + type + " not run: ";
        const size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << type << "\n" << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once: " << type;
        EXPECT_EQ(log.find(std::string("AI job ") + type + " (media="), std::string::npos) << log;
    }
}

// A whole-library analysis without whisper.cpp and the CLIP model that runs
// longer than a failed task stays listed: each of the two job types fails
// once for the whole run, not again each time the feeder brings more of its
// jobs after the last failure left the task list, while the jobs whose peer
// is there (the Ollama stand-in) go on for every item.
TEST(AIJobsServer, AMissingPeerFailsItsTypeOnceForAWholeLibraryAnalysis) {
    test::StandInServer ollama("tests/ollama/ollama_server.py", {"--model", "llava:latest", "--delay", "0.25"});
    constexpr int kItems = 44;  // two slow model requests each: longer than a failed task is listed
    Library lib({{"ollama_url", ollama.url()}, {"concurrency", {{"ai_job_queue", 16}}}}, kItems);
    int status = 0;
    lib.call("POST", "/api/ai/full-analyze", lib.ids(), &status);
    ASSERT_EQ(status, 200);

    std::map<std::string, std::set<std::string>> failedRuns;  // task id: the start of each failed run seen
    auto watch = [&] {
        const auto tasks = lib.tasks();
        for (const char* id : {"ai_transcribe", "ai_clip_analysis"}) {
            auto task = taskOf(tasks, id);
            if (task && (*task)["status"] == "error") failedRuns[id].insert((*task)["started_at"].get<std::string>());
        }
        return generateRequests(ollama) >= 2 * kItems && lib.call("GET", "/api/ai/jobs/status")["status"] == "idle";
    };
    ASSERT_TRUE(test::waitUntil(watch, 180s, 200ms)) << generateRequests(ollama) << " model requests\n"
                                                     << lib.tasks().dump();
    EXPECT_EQ(generateRequests(ollama), 2u * kItems);
    for (const char* id : {"ai_transcribe", "ai_clip_analysis"}) {
        EXPECT_EQ(failedRuns[id].size(), 1u) << id << " failed more than once in one analysis";
    }
    const std::string log = lib.server.stderrText();
    for (const char* type : {"transcribe", "clip_analysis"}) {
        const std::string line = std::string("AI jobs ") + type + " not run: ";
        const size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << type << "\n" << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once: " << type;
    }
}
