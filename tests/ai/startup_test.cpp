// The real executable with the stand-in as bin/ai_server.py beside it: the
// launch, the readiness wait, the refusals, and the child's end with ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "ai/ai_testkit.h"
#include "db/db.h"
#include "db/writer.h"
#include "http/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

bool processAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Each readiness probe may wait its own time-out on a loaded machine, so the
// wait for a verdict is generous.
bool waitForLine(test::ServerProcess& server, const std::string& text, std::chrono::milliseconds limit = 60s) {
    return test::waitUntil([&] { return server.stderrText().find(text) != std::string::npos; }, limit);
}

// The log lines that tell why a start failed, without the migrations around them.
std::string aiLines(const std::string& log) {
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("AI ") != std::string::npos || line.find("inference") != std::string::npos) out += line + "\n";
    }
    return out;
}

// A server whose executable folder holds the stand-in.
struct WithStandIn {
    test::ServerProcess server;
    explicit WithStandIn(const std::string& configJSON = "{}") : server(configJSON) {
        test::installStandIn(server.dir());
        test::linkSystemPython(server.dir() + "/stub");
    }
    std::string file(const std::string& name) const { return server.dir() + "/bin/" + name; }
    pid_t childPid() const {
        std::string text = test::readFile(file("pid"));
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }
    std::map<std::string, std::string> childEnv() const {
        std::map<std::string, std::string> out;
        for (const auto& kv : nlohmann::json::parse(test::readFile(file("env.json")))) out[kv[0]] = kv[1];
        return out;
    }
    std::string readyLine() const {
        return "AI inference server ready on port " + std::to_string(server.inferencePort());
    }
    std::string unavailable(const std::string& why) const {
        return "AI inference server not available: " + why + " (AI features will use fallback)";
    }
};

bool isLowerHex(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(InferenceStartup, ChildGetsItsEnvironmentAndAFreshSecretThatNoLogShows) {
    std::string firstSecret;
    for (int run = 0; run < 2; ++run) {
        WithStandIn app;
        ASSERT_TRUE(app.server.start());
        ASSERT_TRUE(waitForLine(app.server, app.readyLine())) << aiLines(app.server.stderrText());
        auto env = app.childEnv();
        const std::string secret = env["VELKO_AI_SECRET"];
        EXPECT_EQ(secret.size(), 64u);
        EXPECT_TRUE(isLowerHex(secret)) << secret;
        EXPECT_EQ(env["VELKO_AI_PORT"], std::to_string(app.server.inferencePort()));
        EXPECT_EQ(env["VELKO_MODEL_DIR"], app.server.dataDir() + "/models");
        EXPECT_EQ(env["VELKO_DATA_DIR"], app.server.dataDir());
        EXPECT_TRUE(env.count("VELKO_MEDIA_PATHS"));
        EXPECT_TRUE(env.count("PATH"));  // our own environment comes first
        for (const auto& r : test::readRequestLog(app.file("requests.jsonl"))) EXPECT_EQ(r["secret"], secret);

        const pid_t child = app.childPid();
        ASSERT_TRUE(processAlive(child));
        app.server.signal(SIGTERM);
        EXPECT_EQ(app.server.waitExit(), 0);
        EXPECT_TRUE(test::waitUntil([&] { return !processAlive(child); }, 5s));

        for (const std::string& log :
             {app.server.stderrText(), app.server.stdoutText(), test::readFile(app.server.dataDir() + "/mavlet.log")}) {
            EXPECT_EQ(log.find(secret), std::string::npos);
        }
        if (run == 0)
            firstSecret = secret;
        else
            EXPECT_NE(secret, firstSecret);
    }
}

TEST(InferenceStartup, ChildDiesWhenTheServerIsKilled) {
    WithStandIn app;
    ASSERT_TRUE(app.server.start());
    ASSERT_TRUE(waitForLine(app.server, app.readyLine())) << aiLines(app.server.stderrText());
    const pid_t child = app.childPid();
    ASSERT_TRUE(processAlive(child));
    app.server.signal(SIGKILL);
    app.server.waitExit();
    EXPECT_TRUE(test::waitUntil([&] { return !processAlive(child); }, 5s));
}

// The server runs with its waiting periods divided by five: the probes come
// 100 ms apart instead of half a second.
TEST(InferenceStartup, UnhealthyServerIsProbedThirtyTimesThenKilledAtShutdown) {
    constexpr int kDivisor = 5;
    WithStandIn app;
    test::writeControl(app.file("control.json"), {{"health_status", 503}});
    app.server.setEnv("MAVLET_TEST_PERIOD_DIVISOR", std::to_string(kDivisor));
    const auto began = std::chrono::steady_clock::now();
    // The stand-in logs times by the wall clock.
    const double beganWall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(app.server.start());
    const std::string failed = app.unavailable("AI server failed to start within 15 seconds");
    ASSERT_TRUE(waitForLine(app.server, failed, 60s)) << aiLines(app.server.stderrText());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 15s / kDivisor);
    EXPECT_LT(took, 45s);

    std::vector<double> probeTimes;
    for (const auto& r : test::readRequestLog(app.file("requests.jsonl"))) {
        if (r["path"] == "/health") probeTimes.push_back(r["time"].get<double>());
    }
    // Thirty probes a (divided) half second apart. Probes that came before the
    // interpreter listened met a closed port and never reached the log: on a
    // loaded machine that can be several, so the lower bound leaves out every
    // probe slot between the start and the moment the stand-in began serving.
    const double interval = 0.5 / kDivisor;
    const double serving = std::stod(test::readFile(app.file("serving")));
    const auto unseenAtMost = static_cast<size_t>(std::max(0.0, (serving - beganWall) / interval)) + 2;
    EXPECT_LE(probeTimes.size(), 30u);
    EXPECT_GE(probeTimes.size() + unseenAtMost, 30u)
        << probeTimes.size() << " probes logged, the stand-in served " << serving - beganWall << " s after the start";
    // Probes that came while the interpreter was still loading waited in its
    // listen queue and were answered together; those answered after it began
    // serving show the server's own pace.
    std::vector<double> paced;
    for (double t : probeTimes) {
        if (t > serving + interval) paced.push_back(t);
    }
    if (paced.size() >= 2) {
        const double meanGap = (paced.back() - paced.front()) / static_cast<double>(paced.size() - 1);
        EXPECT_GE(meanGap, 0.9 * interval) << paced.size() << " probes after the stand-in began serving";
    }
    // The child is left running, and the shutdown ends it.
    const pid_t child = app.childPid();
    EXPECT_TRUE(processAlive(child));
    app.server.signal(SIGTERM);
    EXPECT_EQ(app.server.waitExit(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return !processAlive(child); }, 5s));
}

TEST(InferenceStartup, ScriptInTheWorkingDirectoryIsNeverRun) {
    test::ServerProcess server;
    test::TempDir elsewhere;
    test::installStandIn(elsewhere.path());
    test::linkSystemPython(server.dir() + "/stub");
    server.setWorkingDirectory(elsewhere.path());
    ASSERT_TRUE(server.start());
    const std::string line = "AI inference server not available: AI server script not found: " + server.dir() +
                             "/bin/ai_server.py (AI features will use fallback)";
    EXPECT_TRUE(waitForLine(server, line, 10s)) << server.stderrText();
    // A child started from the wrong folder writes its files only once Python
    // is up, and nothing tells of it; this real pause gives it that time.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(test::exists(elsewhere.path() + "/bin/pid"));
    EXPECT_FALSE(test::exists(elsewhere.path() + "/bin/env.json"));
}

TEST(InferenceStartup, ExitingChildAndTakenPortAreReportedAtOnce) {
    {
        WithStandIn app;
        test::writeControl(app.file("control.json"), {{"exit_code", 3}});
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(app.server.start());
        EXPECT_TRUE(waitForLine(app.server, app.unavailable("AI server exited during start-up: exit status 3"), 10s))
            << aiLines(app.server.stderrText());
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
    {
        WithStandIn app;
        test::PortBlocker taken(app.server.inferencePort());
        ASSERT_TRUE(taken.ok());
        ASSERT_TRUE(app.server.start());
        EXPECT_TRUE(waitForLine(
            app.server,
            app.unavailable("inference port " + std::to_string(app.server.inferencePort()) + " already in use"), 10s))
            << aiLines(app.server.stderrText());
        EXPECT_FALSE(test::exists(app.file("pid")));
    }
}

TEST(InferenceStartup, TheImageRoutesReachTheServerWithTheRunSecret) {
    // Media files are only handed on from under a media root.
    test::TempDir pictures;
    const std::string photo = pictures.path() + "/p.jpg";
    WithStandIn app(nlohmann::json{{"media_paths", {pictures.path()}}}.dump());
    ASSERT_TRUE(app.server.start());
    ASSERT_TRUE(waitForLine(app.server, app.readyLine())) << aiLines(app.server.stderrText());
    {
        // A photo row beside the running server (the database is shared through its WAL).
        auto opened = db::Database::Open(app.server.dataDir() + "/mavlet.db", db::PoolOptions{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        ASSERT_TRUE((*opened)
                        ->Writer()
                        .Exec("INSERT INTO media (chiffre, original_name, media_type, path) VALUES "
                              "('PHOTO1', 'p.jpg', 'photo', ?)",
                              photo)
                        .ok());
        (*opened)->Close();
    }
    auto reply = http::test::request(app.server.port(), "POST", "/api/media/1/detect-faces",
                                     {"Authorization: Bearer " + app.server.token()}, "");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->body.find("\"merged_count\":1"), std::string::npos) << reply->body;

    std::vector<nlohmann::json> posts;
    for (const auto& r : test::readRequestLog(app.file("requests.jsonl"))) {
        if (r["method"] == "POST") posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["path"], "/face/detect");
    EXPECT_EQ(posts[0]["posted"], photo);
    EXPECT_EQ(posts[0]["secret"], app.childEnv()["VELKO_AI_SECRET"]);
    app.server.signal(SIGTERM);
    EXPECT_EQ(app.server.waitExit(), 0);
}

// The peers route says which of the programs behind the AI features answer:
// nothing beside a bare server, the inference server and whisper.cpp once
// they are in place.
TEST(InferenceStartup, ThePeersRouteNamesTheProgramsThatAnswer) {
    auto peers = [](test::ServerProcess& server) {
        auto reply =
            http::test::request(server.port(), "GET", "/api/ai/peers", {"Authorization: Bearer " + server.token()}, "");
        return reply ? reply->body : std::string("(no reply)");
    };
    test::ServerProcess bare;
    ASSERT_TRUE(bare.start());
    EXPECT_EQ(peers(bare), "{\"inference_server\":false,\"ollama\":false,\"whisper\":false}\n");

    WithStandIn app;
    test::writeFile(app.file("whisper-cpp"), "#!/bin/sh\n");
    std::filesystem::create_directories(app.server.dataDir() + "/models");
    test::writeFile(app.server.dataDir() + "/models/whisper-small.bin", "ggml");
    ASSERT_TRUE(app.server.start());
    ASSERT_TRUE(waitForLine(app.server, app.readyLine())) << aiLines(app.server.stderrText());
    EXPECT_EQ(peers(app.server), "{\"inference_server\":true,\"ollama\":false,\"whisper\":true}\n");
    app.server.signal(SIGTERM);
    EXPECT_EQ(app.server.waitExit(), 0);
}
