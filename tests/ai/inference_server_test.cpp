/*
 * Covers the client side of the inference server and the life of the process behind it. The first
 * test sends embedding requests to a scripted server and pins the error text for each kind of bad
 * answer. The others let InferenceServer launch the script from a temporary application folder and
 * read the files it leaves there, such as its pid, environment and request log. Control files are
 * written before the start, and they make the child exit early or never become ready.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "ai/ai_testkit.h"
#include "ai/inference_server.h"
#include "platform/text.h"
#include "support/server_process.h"
#include "support/standin.h"
#include "support/wait.h"

using namespace mavlet;
using namespace mavlet::ai;
using namespace std::chrono_literals;

namespace {

// Signal 0 only asks whether the process exists. The check for a positive pid matters because kill
// takes 0 and negative numbers as process groups. A child that has ended but was not waited for
// still exists, so false after a stop also means it was reaped.
bool processAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// An empty text gives -1, which processAlive answers with false.
pid_t readPid(const std::string& file) {
    std::string text = test::readFile(file);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// An executable folder with the stand-in as its bin/ai_server.py.
struct AppFolder {
    test::TempDir dir;
    int port = test::freePort();
    std::string secret = std::string(64, 'e');
    // Uses port, secret and dir, so it has to be declared after them.
    InferenceServer server{strprintf("http://127.0.0.1:%d", port), secret, dir.path()};
    AppFolder() {
        test::installStandIn(dir.path());
        test::linkSystemPython(dir.file("path"));
        // The change holds for the whole test process, and each further AppFolder puts its own
        // folder in front of the earlier ones. The fallback keeps the system folders reachable
        // when PATH is unset.
        const char* path = ::getenv("PATH");
        ::setenv("PATH", (dir.file("path") + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        // Both settings reach the child as environment variables, the media folders joined by a
        // semicolon.
        server.SetMediaPaths({"/media/one", "/media/two"}, dir.file("data"));
    }
    std::string file(const std::string& name) const { return dir.path() + "/bin/" + name; }
    void control(const nlohmann::json& c) { test::writeControl(file("control.json"), c); }
    Status start() { return server.Start(dir.file("data/models"), port); }
};

}  // namespace

// Each case sets one answer, calls one route and compares the message. An error text in the answer
// wins over a missing embedding, as the busy case shows, while an empty error text counts as none
// and leads on to the length check. The expected length depends on the route: 512 for the clip
// routes, 384 for sentences.
TEST(InferenceClient, EmbeddingRequestErrorsSayWhatWentWrong) {
    test::TempDir dir;
    test::StandInServer standIn("tests/ai/ai_server.py", {"--control", dir.file("control.json")});
    InferenceServer server(standIn.url(), "k", dir.path());
    using Call = Result<std::vector<float>> (InferenceServer::*)(const std::string&) const;
    struct Case {
        nlohmann::json control;
        // A member pointer, so one loop can drive the three embedding calls, which share a
        // signature.
        Call call;
        std::string error;  // a prefix when it ends with ": "
    };
    const Case cases[] = {
        {{{"status", {{"/clip/image", 500}}}, {"body", {{"/clip/image", "boom {x}"}}}},
         &InferenceServer::EmbedImage,
         "inference error 500: boom {x}"},
        {{{"error", {{"/clip/text", "text model missing"}}}},
         &InferenceServer::EmbedText,
         "inference error: text model missing"},
        {{{"body", {{"/clip/text", "not json"}}}}, &InferenceServer::EmbedText, "failed to parse response: "},
        {{{"body", {{"/clip/text", R"({"embedding":"many"})"}}}},
         &InferenceServer::EmbedText,
         "failed to parse response: "},
        {{{"body", {{"/clip/text", R"([1,2])"}}}}, &InferenceServer::EmbedText, "failed to parse response: "},
        {{{"dim", {{"/clip/image", 10}}}},
         &InferenceServer::EmbedImage,
         "inference: embedding has 10 values, expected 512"},
        {{{"dim", {{"/minilm/embed", 512}}}},
         &InferenceServer::EmbedSentence,
         "inference: embedding has 512 values, expected 384"},
        {{{"body", {{"/clip/text", R"({"embedding":[],"dim":512,"error":""})"}}}},
         &InferenceServer::EmbedText,
         "inference: embedding has 0 values, expected 512"},
        {{{"body", {{"/clip/text", R"({"embedding":null,"error":"busy"})"}}}},
         &InferenceServer::EmbedText,
         "inference error: busy"},
    };
    for (const auto& c : cases) {
        test::writeControl(dir.file("control.json"), c.control);
        auto r = (server.*c.call)("x");
        ASSERT_FALSE(r.ok()) << c.control;
        // After a parse failure the rest of the message is the detail of that failure, so only the
        // fixed start is compared.
        if (endsWith(c.error, ": ")) {
            EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
        } else {
            EXPECT_EQ(r.error().message, c.error);
        }
    }

    test::writeControl(dir.file("control.json"), {{"values", {{"/clip/text", std::vector<float>(512, 0.5f)}}}});
    auto ok = server.EmbedText("fine");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(*ok, std::vector<float>(512, 0.5f));
    EXPECT_EQ(standIn.requests().back()["secret"], "k");

    // Nothing listens on a port that was just found free, so the connection itself fails. The
    // message must name the full address, and IsReady reports false rather than an error.
    InferenceServer nobody(strprintf("http://127.0.0.1:%d", test::freePort()), "k", dir.path());
    auto refused = nobody.EmbedText("x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message.rfind("inference request failed: ", 0), 0u) << refused.error().message;
    EXPECT_NE(refused.error().message.find(nobody.url() + "/clip/text"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(nobody.IsReady());
}

TEST(InferenceServer, StartsTheScriptWithItsEnvironmentAndStopsIt) {
    AppFolder app;
    Status st = app.start();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_TRUE(app.server.IsReady());
    const pid_t pid = readPid(app.file("pid"));
    ASSERT_TRUE(processAlive(pid));

    auto env = nlohmann::json::parse(test::readFile(app.file("env.json")));
    // The size is unsigned, so with fewer than five entries the subtraction below would wrap round
    // to a huge index.
    ASSERT_GE(env.size(), 5u);
    // The environment is logged as a list of pairs, which keeps its order. The five settings must
    // be the last entries, in this order, after whatever was inherited.
    std::vector<std::string> lastFive;
    for (size_t i = env.size() - 5; i < env.size(); ++i)
        lastFive.push_back(env[i][0].get<std::string>() + "=" + env[i][1].get<std::string>());
    EXPECT_EQ(lastFive, (std::vector<std::string>{
                            "VELKO_MODEL_DIR=" + app.dir.file("data/models"),
                            strprintf("VELKO_AI_PORT=%d", app.port),
                            "VELKO_AI_SECRET=" + app.secret,
                            "VELKO_MEDIA_PATHS=/media/one;/media/two",
                            "VELKO_DATA_DIR=" + app.dir.file("data"),
                        }));
    // Every probe carries the secret.
    for (const auto& r : test::readRequestLog(app.file("requests.jsonl"))) EXPECT_EQ(r["secret"], app.secret);

    // A second start launches nothing.
    ASSERT_TRUE(app.start().ok());
    // The pid file still names the first process: a second launch would have written another pid.
    EXPECT_EQ(readPid(app.file("pid")), pid);

    app.server.Stop();
    // Checked straight after Stop, with no waiting, so Stop may return only when the child is
    // gone.
    EXPECT_FALSE(processAlive(pid));
    EXPECT_FALSE(app.server.IsReady());
    app.server.Stop();  // twice is harmless
}

TEST(InferenceServer, RefusesAMissingScriptAndATakenPortAtOnce) {
    test::TempDir empty;
    const int port = test::freePort();
    InferenceServer noScript(strprintf("http://127.0.0.1:%d", port), "s", empty.path());
    Status st = noScript.Start(empty.file("models"), port);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "AI server script not found: " + empty.path() + "/bin/ai_server.py");
    noScript.Stop();  // nothing launched: harmless

    AppFolder app;
    // Holds the port before the start, so the refusal has to come from a check made ahead of the
    // launch. The missing pid file confirms that the script never ran.
    test::PortBlocker taken(app.port);
    ASSERT_TRUE(taken.ok());
    st = app.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, strprintf("inference port %d already in use", app.port));
    EXPECT_FALSE(test::exists(app.file("pid")));  // never launched
}

TEST(InferenceServer, AChildThatExitsEndsTheWaitAtOnce) {
    AppFolder app;
    // Makes the script quit with status 3 instead of serving.
    app.control({{"exit_code", 3}});
    const auto began = std::chrono::steady_clock::now();
    Status st = app.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("AI server exited during start-up: exit status 3", 0), 0u) << st.error().message;
    // The limit shows that Start notices the exit itself and does not go on probing a dead process
    // until its own wait runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
}

// The child answers its probes with 503, so Start stays in its wait on a second thread while Stop
// is called from this one. Stop has to end the wait and the process.
TEST(InferenceServer, StopEndsAReadinessWaitAndKillsTheChild) {
    AppFolder app;
    app.control({{"health_status", 503}});
    // The future is declared after app and its destructor waits for the task, so even an early
    // return from a failed ASSERT ends the thread before the app it refers to is destroyed.
    auto starting = std::async(std::launch::async, [&] { return app.start(); });
    // Wait until the child probes are being answered.
    ASSERT_TRUE(test::waitUntil([&] { return !test::readRequestLog(app.file("requests.jsonl")).empty(); }))
        << "the child answers no probe";
    const pid_t pid = readPid(app.file("pid"));
    ASSERT_TRUE(processAlive(pid));
    const auto began = std::chrono::steady_clock::now();
    app.server.Stop();
    // The clock is read after this call, so the 8 seconds cover both the stop and the return of
    // Start.
    Status st = starting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "AI server start stopped by shutdown");
    EXPECT_FALSE(processAlive(pid));
}
