#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "api/ai_fixture.h"
#include "app/routes.h"
#include "support/server_process.h"
#include "support/task_runs.h"
#include "support/standin.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

using namespace std::chrono_literals;
using http::test::Connection;

// The models of these tests: "present" lies in the model folder, "slow"
// comes from the stand-in host at 20 KB/s (10 s in all).
class AIModelRoutesTest : public AIRoutesTest {
protected:
    // Points Ollama at a free port, where no server is expected to listen, so the status route has
    // to report it as unavailable.
    void configure(config::Config& c) override {
        c.OllamaURL = "http://127.0.0.1:" + std::to_string(mavlet::test::freePort());
    }
    std::vector<ai::ModelSpec> catalogue() override {
        return {testModel("present", host.url() + "/model/present?size=1000", 1000),
                testModel("slow", host.url() + "/model/slow?size=200000&rate=20000", 200000)};
    }
    // The file is written before the base SetUp, so the model is already in its folder when the
    // fixture comes up. It holds 11 bytes against the 1000 in the catalogue and is still expected
    // to count as present.
    void SetUp() override {
        ::mkdir((dir.path() + "/models").c_str(), 0755);
        std::ofstream(dir.path() + "/models/present.bin") << "model bytes";
        AIRoutesTest::SetUp();
    }

    // Opens the download stream of `name`; the head has been read.
    std::unique_ptr<Connection> openDownload(const std::string& name, http::test::Response& head) {
        // The caller owns the connection, and destroying it is how a test makes the client leave.
        auto c = std::make_unique<Connection>(server->port());
        EXPECT_TRUE(c->sendRequest("GET", "/api/ai/models/download/" + name));
        auto h = c->readHead();
        EXPECT_TRUE(h.has_value());
        // Without a head the caller's response stays as it was, and the failure is already
        // recorded above.
        if (h) head = *h;
        return c;
    }
    // Every frame until the stream ends, each parsed from "data: <JSON>\n\n".
    static std::vector<json> readFrames(Connection& c) {
        std::vector<json> out;
        // An empty chunk is the regular end of the stream; no chunk within 15 s ends the loop too,
        // so a stalled stream cannot hang the test.
        while (auto chunk = c.readChunk(15s)) {
            if (chunk->empty()) break;
            EXPECT_TRUE(chunk->starts_with("data: ") && chunk->ends_with("\n\n")) << *chunk;
            // Skips the six characters of "data: ". The two newlines at the end are whitespace to
            // the JSON parser and can stay.
            out.push_back(json::parse(chunk->substr(6)));
        }
        return out;
    }
    // A missing row gives "(none)", which keeps it apart from any status the tests compare with.
    std::string rowStatus(const std::string& name) {
        return queryText("SELECT status FROM ai_models WHERE name = '" + name + "'").value_or("(none)");
    }

    // The catalogue takes its URLs from this member, which is constructed before SetUp runs.
    mavlet::test::StandInServer host{"tests/ai/model_server.py", {}};
};

// An Ollama that cannot be reached is reported in the JSON, with the configured URL and an error,
// so a client can show both.
TEST_F(AIModelRoutesTest, StatusListsTheCatalogueAndOllamaAnswersUnavailable) {
    Response r = get("/api/ai/models/status");
    json status = parse(r);
    ASSERT_TRUE(status.is_array());
    ASSERT_EQ(status.size(), 2u) << r.body;
    EXPECT_EQ(status[0]["name"], "present") << r.body;
    // JSON pointers to the two rows. The key order is checked on the raw reply and has to be the
    // same for a present and an absent model.
    for (const char* row : {"/0", "/1"}) {
        EXPECT_EQ(keyOrder(r, row), (std::vector<std::string>{"name", "filename", "size", "size_bytes", "required",
                                                              "description", "license", "source", "sha256", "status"}));
    }

    json ollama = getJSON("/api/ai/models/ollama");
    EXPECT_EQ(ollama["available"], false);
    EXPECT_EQ(ollama["url"], cfg->OllamaURL);
    EXPECT_TRUE(ollama.contains("error"));
}

// A model that is already there gets no start or progress frames, only the closing one.
TEST_F(AIModelRoutesTest, APresentModelStreamsOneCompleteFrame) {
    http::test::Response head;
    auto c = openDownload("present", head);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Cache-Control"), "no-cache");
    EXPECT_EQ(head.header("Connection"), "keep-alive");
    EXPECT_EQ(head.header("X-Accel-Buffering"), "no");
    auto frames = readFrames(*c);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dump(), R"({"model":"present","type":"model_download_complete"})");
}

// The error comes as a frame inside the stream, which then ends.
TEST_F(AIModelRoutesTest, AnUnknownModelStreamsItsErrorOnce) {
    http::test::Response head;
    auto c = openDownload("nosuch", head);
    auto frames = readFrames(*c);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["type"], "model_download_error");
    EXPECT_EQ(frames[0]["error"], "unknown model: nosuch");
}

// Only one download per model runs at a time, and it belongs to the client that started it: a
// second client's coming and going must not disturb it, while the first one's leaving ends it.
TEST_F(AIModelRoutesTest, ASecondDownloadOfARunningOneGetsAnErrorFrameAndLeavingCancels) {
    http::test::Response head;
    auto first = openDownload("slow", head);
    // Reading the start frame first makes sure that the download is running before the second
    // request asks for the same model.
    auto start = first->readChunk(5s);
    ASSERT_TRUE(start.has_value());
    EXPECT_NE(start->find("model_download_start"), std::string::npos) << *start;

    auto second = openDownload("slow", head);
    // The second stream ends by itself after its error, while the first is still loading.
    auto frames = readFrames(*second);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["type"], "model_download_error");
    EXPECT_EQ(frames[0]["error"], "model slow is already being downloaded");
    EXPECT_EQ(rowStatus("slow"), "downloading");  // the second request cancelled nothing

    // The first client leaves: its download ends long before the 10 s it needs.
    const auto left = std::chrono::steady_clock::now();
    first.reset();
    // The client is gone, so the database row is the only place left where the end of the download
    // can be seen.
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return rowStatus("slow") != "downloading"; }, 5s));
    EXPECT_EQ(rowStatus("slow"), "error");
    EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);
    struct stat st {};
    // The partial file has to be gone by the time the row has left "downloading", since nothing
    // waits between the two checks. A result other than 0 from stat means here that the file is
    // missing.
    EXPECT_NE(::stat((dir.path() + "/models/slow.bin.tmp").c_str(), &st), 0);
    EXPECT_NE(::stat((dir.path() + "/models/slow.bin").c_str(), &st), 0);
}

// The five rows do not depend on this fixture's catalogue, which has two models.
TEST_F(AIModelRoutesTest, TheRegistryIsFiveFixedRowsThroughTheRouterWriter) {
    Response r = get("/api/ai/models/registry");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.hasHeader("Cache-Control"));  // the entry point's writer sets the type only
    json rows = parse(r);
    ASSERT_EQ(rows.size(), 5u);
    const char* names[] = {"CLIP ViT-B/32", "MiniLM-L6-v2", "Whisper Small", "Qwen3-VL", "AuraFace v1"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i]["name"], names[i]);
        EXPECT_EQ(rows[i].size(), 5u);
    }
    // Compares the raw text because a parsed object would not show the key order: name, version,
    // source.
    EXPECT_EQ(r.body.substr(0, 60), R"([{"name":"CLIP ViT-B/32","version":"1.0","source":"OpenAI/Hu)");
    EXPECT_EQ(rows[1]["purpose"], "Semantische Suche, Tag-Aehnlichkeit");
    EXPECT_EQ(rows[3]["source"], "Alibaba/Ollama");
    // A second request must give the same bytes.
    EXPECT_EQ(get("/api/ai/models/registry").body, r.body);
}

// ---- the transcript of one item --------------------------------------------

TEST_F(AIModelRoutesTest, TranscriptIsTheNewestWithSegmentsInTimeOrder) {
    int64_t id = addMedia("talk.mp4");
    EXPECT_EQ(getJSON("/api/ai/transcript/" + std::to_string(id)).dump(), R"({"exists":false})");
    EXPECT_EQ(get("/api/ai/transcript/abc").status, 400);

    exec(
        "INSERT INTO transcripts (id, media_id, language, model_version, transcribed_at) VALUES "
        "(1, " +
        std::to_string(id) +
        ", 'de', 'whisper-small', '2026-01-01T00:00:00Z'), "
        "(2, " +
        std::to_string(id) + ", NULL, NULL, '2026-02-01T00:00:00Z')");
    // The segments of transcript 2 are inserted with 7.5 before 1.25, so the reply is right only
    // if it sorts them by start time. The segment 'old' belongs to transcript 1 and must not
    // appear.
    exec(
        "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text, confidence) VALUES "
        "(1, 0, 1, 'old', 0.5), (2, 7.5, 9, 'later', NULL), (2, 1.25, 3, 'first', 0.75)");
    Response r = get("/api/ai/transcript/" + std::to_string(id));
    ASSERT_EQ(r.status, 200);
    json t = parse(r);
    EXPECT_EQ(t["exists"], true);
    EXPECT_EQ(t["transcript_id"], 2);
    // A NULL language or model version comes back as an empty string.
    EXPECT_EQ(t["language"], "");
    EXPECT_EQ(t["model_version"], "");
    EXPECT_EQ(t["transcribed_at"], "2026-02-01T00:00:00Z");
    ASSERT_EQ(t["segments"].size(), 2u);
    EXPECT_EQ(t["segments"][0]["text"], "first");
    EXPECT_EQ(t["segments"][0]["confidence"], 0.75);
    EXPECT_EQ(t["segments"][1]["text"], "later");
    // A NULL confidence is left out altogether, unlike the NULL text fields above.
    EXPECT_FALSE(t["segments"][1].contains("confidence"));
    EXPECT_EQ(keyOrder(r), (std::vector<std::string>{"exists", "transcript_id", "language", "model_version",
                                                     "transcribed_at", "segments"}));
    EXPECT_EQ(keyOrder(r, "/segments/1"), (std::vector<std::string>{"id", "start_seconds", "end_seconds", "text"}));
    EXPECT_NE(r.body.find(R"("segments":[{"id":)"), std::string::npos);
    // Looks at the raw text because only there can 3.0 be told from 3: whole seconds keep their
    // decimal point.
    EXPECT_NE(r.body.find(R"(,"start_seconds":1.25,"end_seconds":3.0,"text":"first","confidence":0.75})"),
              std::string::npos)
        << r.body;
}

// ---- Ollama pull with a stub "ollama" first on the search path --------------

class OllamaPullTest : public AIRoutesTest {
protected:
    void SetUp() override {
        const std::string bin = dir.path() + "/stubbin";
        ::mkdir(bin.c_str(), 0755);
        // The script appends its arguments as one line per call. The model name is its second
        // argument, after "pull"; for "broken" it writes to both output streams and exits with 1.
        std::ofstream(bin + "/ollama")
            << "#!/bin/sh\n"
               "echo \"$@\" >> '" +
                   argvLog() +
                   "'\n"
                   "if [ \"$2\" = broken ]; then echo 'pulling manifest'; echo 'no such model' >&2; exit 1; fi\n"
                   "echo done\n";
        ::chmod((bin + "/ollama").c_str(), 0755);
        // getenv may return null, which must not be put into a string, so an unset PATH is kept as
        // empty.
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        AIRoutesTest::SetUp();
    }
    // PATH belongs to the whole process, and without the restore later tests would look for
    // programs in this test's folder first.
    void TearDown() override {
        AIRoutesTest::TearDown();
        ::setenv("PATH", oldPath.c_str(), 1);
    }
    std::string argvLog() const { return dir.path() + "/ollama-argv.log"; }
    // A log that was never written reads as an empty string, so "the command was not called" can
    // be compared like any other result.
    std::string argvLines() {
        std::ifstream in(argvLog());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string oldPath;
};

TEST_F(OllamaPullTest, TheNameRuleDecidesWhatReachesOllama) {
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // The accepted names cover letters, digits and the signs : / . _ and -. A leading dash is
    // refused, as a command could read such a name as an option. A missing, empty or non-string
    // model counts as not given and gets the other message.
    const Case cases[] = {
        {R"({"model":"llava:13b"})", 200, R"({"status":"ok","model":"llava:13b"})"},
        {R"({"model":"library/qwen2.5vl:7b"})", 200, R"({"status":"ok","model":"library/qwen2.5vl:7b"})"},
        {R"({"model":"a_b-c.D9"})", 200, R"({"status":"ok","model":"a_b-c.D9"})"},
        {R"({"model":"llava 13b"})", 400, "invalid model name"},
        {R"({"model":"llävä"})", 400, "invalid model name"},
        {R"({"model":"-rf"})", 400, "invalid model name"},
        {R"({"model":"x;rm"})", 400, "invalid model name"},
        {R"({"model":""})", 400, "model required"},
        {R"({})", 400, "model required"},
        {R"({"model":5})", 400, "model required"},
        {"", 400, "model required"},
    };
    for (const auto& c : cases) {
        Response r = call("POST", "/api/ai/ollama-pull", c.body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply + "\n") << c.body;
        if (c.status == 200) {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
    }
    // Three lines for three accepted names: the refused ones never reached the command, and each
    // accepted name arrived unchanged as a single pull.
    EXPECT_EQ(argvLines(), "pull llava:13b\npull library/qwen2.5vl:7b\npull a_b-c.D9\n");
}

TEST_F(OllamaPullTest, AFailingPullAnswers500AndLogsItsOutput) {
    // The capture has to start before the request and end after it, or the log lines written on
    // the way would be lost.
    testing::internal::CaptureStderr();
    Response r = call("POST", "/api/ai/ollama-pull", R"({"model":"broken"})");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    // The client gets only the exit status; what the command printed goes to the log.
    EXPECT_EQ(r.body, "pull failed: exit status 1\n");
    EXPECT_EQ(argvLines(), "pull broken\n");
    EXPECT_NE(log.find("Pulling Ollama model: broken"), std::string::npos) << log;
    // The log entry joins both streams, normal output first, so the reason on the error stream is
    // kept.
    EXPECT_NE(log.find("Ollama pull failed: exit status 1 — pulling manifest\nno such model"), std::string::npos)
        << log;
}

// ---- the mount: /api/ai is a sub-router, the incident route stays outside ---

TEST(AIMount, TheIncidentRouteWinsOverTheAISubRouter) {
    // Declared first and so destroyed last, after everything that uses the folder.
    mavlet::test::TempDir dir;
    mavlet::test::TaskRuns taskRuns;
    auto cfg = std::make_shared<config::Config>();
    cfg->DataDir = dir.path();
    auto database = db::OpenTuned(dir.path(), {});
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE(db::Migrate(**database).ok());
    auto tokens = api::TokenStore::New(*database);
    ASSERT_TRUE(tokens.ok());
    app::Services services;
    services.tasks = &taskRuns.tasks;
    services.runs = &taskRuns.runs;
    // An empty catalogue is enough here, as the registry rows are fixed.
    services.models = std::make_shared<ai::ModelManager>(*database, cfg, ai::Catalogue{});
    services.ai = NewAIHandler(taskRuns.tasks, taskRuns.runs, *database, cfg, nullptr, services.models);
    auto router = app::setupRouter(app::RouterDeps{*database, cfg, 2, *tokens, services});
    http::test::TestServer server(router->handler());
    const std::string auth = "Authorization: Bearer " + (*tokens)->Get();

    auto incident =
        http::test::request(server.port(), "POST", "/api/ai/incident", {auth, "Content-Type: application/json"},
                            R"({"feature":"tagging","description":"wrong tags"})");
    ASSERT_TRUE(incident.has_value());
    EXPECT_EQ(incident->status, 200) << incident->body;
    // This word in the reply shows that the request reached the incident handler.
    EXPECT_NE(incident->body.find("\"received\""), std::string::npos);

    auto registry = http::test::request(server.port(), "GET", "/api/ai/models/registry", {auth});
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->status, 200);
    auto stats = http::test::request(server.port(), "GET", "/api/ai/suggestions/tags/stats", {auth});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->body, "{\"pending\":0,\"accepted\":0,\"rejected\":0}\n");
    // The semantic search asks the consent through the shared handler the bind joined.
    auto semantic = http::test::request(server.port(), "GET", "/api/ai/search/semantic?q=x", {auth});
    ASSERT_TRUE(semantic.has_value());
    // No consent was ever granted in this new database, so 403 is the right answer and shows that
    // the route is mounted and asks for it.
    EXPECT_EQ(semantic->status, 403);
    // The server goes down before the database is closed, so no request can still be using it.
    server.shutdown(0ms);
    (*database)->Close();
}

}  // namespace
}  // namespace mavlet::api::test
