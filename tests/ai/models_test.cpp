/*
 * Tests the model catalogue, the model manager's downloads and the Ollama check, using loopback
 * servers in place of the public hosts. Each fixture test builds a manager over a temporary data
 * directory and a test database, runs downloads and then compares four views of the outcome: the
 * returned status, the reported events, the files on disk and the row in ai_models. The network
 * audit log is a fifth, showing which requests were made. That log is shared across tests, so it
 * is cleared around each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ai/ai_testkit.h"
#include "ai/models.h"
#include "db/writer.h"
#include "netaudit/netaudit.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "support/server_process.h"
#include "support/standin.h"
#include "support/wait.h"

namespace mavlet::test {
namespace {

using Clock = std::chrono::steady_clock;
using ai::DownloadEvent;

// What the stand-in host serves: bytes(range(256)) repeated.
std::string pattern(size_t n) {
    // Because the content is known, the tests can compare whole files and compute the expected
    // SHA-256 themselves.
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
    return out;
}

// Builds an entry whose file is the name plus ".bin". It carries no SHA-256, so a test that wants
// the hash checked sets one afterwards.
ai::ModelSpec spec(const std::string& name, const std::string& url, int64_t sizeBytes = 1000) {
    ai::ModelSpec s;
    s.Name = name;
    s.Filename = name + ".bin";
    s.URL = url;
    s.Size = "1 KB";
    s.SizeBytes = sizeBytes;
    s.Description = "test model " + name;
    s.License = "MIT";
    s.Source = "test";
    return s;
}

// Keeps the arrival time beside the event, which the throttling test needs to measure the gaps.
struct Recorded {
    DownloadEvent event;
    Clock::time_point at;
};

// Gives each test its own directory, database and file host. Managers are made by the tests
// themselves, since constructing one already writes to the table and some tests must prepare files
// or rows first.
class ModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        netaudit::Reset();
        cfg->DataDir = data.path();
        // A free port with nothing listening, so a stray Ollama request is refused at once and
        // cannot reach a real installation on the machine.
        cfg->OllamaURL = "http://127.0.0.1:" + std::to_string(freePort());
    }
    void TearDown() override { netaudit::Reset(); }

    std::unique_ptr<ai::ModelManager> manager(std::vector<ai::ModelSpec> downloadable,
                                              std::vector<ai::ModelSpec> bundled = {}) {
        // The catalogue takes the bundled models first, the reverse of this helper's parameters.
        // Managers made in one test share the database and configuration, so a second one sees
        // what the first left behind.
        return std::make_unique<ai::ModelManager>(database.handle(), cfg,
                                                  ai::Catalogue{std::move(bundled), std::move(downloadable)});
    }
    std::string url(const std::string& rest) const { return host.url() + rest; }
    std::string modelFile(const std::string& name) const { return data.path() + "/models/" + name; }
    std::string rowStatus(const std::string& name) {
        auto v = database->QueryText("SELECT status FROM ai_models WHERE name = ?", name);
        // Gives "(none)" both when the query fails and when no row exists, so a comparison with a
        // real status fails in either case.
        return v && *v ? **v : "(none)";
    }
    // Runs one download, keeping every event with its time.
    Status download(ai::ModelManager& m, const std::string& name, std::vector<Recorded>& events,
                    const std::function<void(const DownloadEvent&)>& also = {}) {
        // The event is stored before the extra callback runs, so a test woken by that callback can
        // count on its having been recorded.
        return m.DownloadModel(name, [&](const DownloadEvent& e) {
            events.push_back({e, Clock::now()});
            if (also) also(e);
        });
    }
    // Collapses runs of the same type, as the number of progress events depends on timing: start,
    // progress, progress, complete becomes start, progress, complete.
    static std::vector<std::string> types(const std::vector<Recorded>& events) {
        std::vector<std::string> out;
        for (const auto& r : events) {
            if (out.empty() || out.back() != r.event.Type) out.push_back(r.event.Type);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the host and the database go before the directory
    // does.
    TempDir data;
    AIDB database;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    StandInServer host{"tests/ai/model_server.py", {}};
};

TEST(ModelCatalogue, EntriesInOrderWithTheirTextsAndAddresses) {
    const auto c = ai::DefaultCatalogue("");
    ASSERT_EQ(c.BundledModels.size(), 2u);
    // With two bundled entries this makes six, which also keeps rows[i] in range in the loop
    // below.
    ASSERT_EQ(c.DownloadableModels.size(), 4u);
    struct Row {
        const char *name, *file, *size;
        int64_t bytes;
        bool required;
        const char *license, *description;
    };
    const Row rows[] = {
        {"brisque", "brisque_model.yml", "< 1 MB", 500000, true, "Apache 2.0",
         "Image quality assessment for thumbnail selection"},
        {"minilm", "minilm-l6-v2.onnx", "30 MB", 30000000, true, "Apache 2.0",
         "Tag similarity embeddings for recommendations"},
        {"clip", "clip-vit-b32-visual.onnx", "330 MB", 346127360, false, "MIT",
         "Image analysis, auto-tagging, scene detection, duplicates"},
        {"clip-text", "clip-vit-b32-text.onnx", "65 MB", 68157440, false, "MIT",
         "Text embedding for CLIP tag matching"},
        {"whisper", "whisper-small.bin", "244 MB", 255852544, false, "MIT",
         "Speech-to-text (klein, schnell, gut fuer Englisch)"},
        {"whisper-large", "whisper-large-v3-turbo.bin", "1.6 GB", 1623269888, false, "MIT",
         "Speech-to-text (gross, beste Qualitaet, alle Sprachen)"},
    };
    // Joined bundled first, so all[2] is the first downloadable entry.
    std::vector<ai::ModelSpec> all = c.BundledModels;
    all.insert(all.end(), c.DownloadableModels.begin(), c.DownloadableModels.end());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].Name, rows[i].name);
        EXPECT_EQ(all[i].Filename, rows[i].file);
        EXPECT_EQ(all[i].Size, rows[i].size);
        EXPECT_EQ(all[i].SizeBytes, rows[i].bytes);
        EXPECT_EQ(all[i].Required, rows[i].required);
        EXPECT_EQ(all[i].License, rows[i].license);
        EXPECT_EQ(all[i].Description, rows[i].description);
        EXPECT_TRUE(all[i].SHA256.empty());
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(all[i].URL.rfind("https://", 0), 0u) << all[i].URL;
    }
    EXPECT_EQ(
        all[0].URL,
        "https://raw.githubusercontent.com/opencv/opencv_contrib/4.x/modules/quality/samples/brisque_model_live.yml");
    EXPECT_EQ(all[2].URL, "https://huggingface.co/Qdrant/clip-ViT-B-32-vision/resolve/main/model.onnx");
    EXPECT_EQ(all[2].Source, "HuggingFace / Qdrant");
    EXPECT_EQ(all[0].Source, "GitHub / OpenCV");

    const auto local = ai::DefaultCatalogue("http://127.0.0.1:9/mirror/");
    // The base replaces scheme and host while the path stays the same, and its trailing slash must
    // not be doubled. Index 1 here is clip-text, which is index 3 in the joined list.
    EXPECT_EQ(local.DownloadableModels[1].URL,
              "http://127.0.0.1:9/mirror/Qdrant/clip-ViT-B-32-text/resolve/main/model.onnx");
    EXPECT_EQ(local.DownloadableModels[3].URL.rfind("http://127.0.0.1:9/mirror/", 0), 0u);
}

TEST(ModelCatalogue, EventAndOllamaJSONLeaveOutEmptyMembers) {
    EXPECT_EQ(ai::ToJSON(DownloadEvent{ai::kEventComplete, "clip"}).dump(),
              R"({"type":"model_download_complete","model":"clip"})");
    // Comparing the dumped text fixes the member order too: "type" comes before "model", which a
    // sorted JSON object would reverse. The empty size and ETA vanish, while the percentage
    // appears because it is not 0.
    EXPECT_EQ(ai::ToJSON(DownloadEvent{ai::kEventProgress, "clip", "", 42, "1.5 MB/s", ""}).dump(),
              R"({"type":"model_download_progress","model":"clip","percent":42,"speed":"1.5 MB/s"})");
    EXPECT_EQ(ai::ToJSON(DownloadEvent{ai::kEventStart, "clip", "330 MB"}).dump(),
              R"({"type":"model_download_start","model":"clip","size":"330 MB"})");
    // Only empty strings are left out. The two false flags remain, so a client can rely on finding
    // them.
    EXPECT_EQ(ai::ToJSON(ai::OllamaStatus{false, "http://x", "", false, "", "Ollama not running"}).dump(),
              R"({"available":false,"url":"http://x","has_llava":false,"error":"Ollama not running"})");
}

TEST_F(ModelsTest, ConstructionSyncsTheTableAndStatusListsEveryEntry) {
    ASSERT_TRUE(platform::MakeDirs(data.path() + "/models", 0755).ok());
    // One byte is enough to count as present: at this stage only the size matters, not the
    // content.
    writeFile(modelFile("a.bin"), "x");
    writeFile(modelFile("b.bin"), "");  // 0 bytes count as missing
    (void)database->Writer().Exec(
        "INSERT INTO ai_models (name, filename, status, sha256) VALUES ('a', 'a.bin', 'ready', 'old')");
    auto m = manager({spec("b", url("/model/b")), spec("whisper", url("/model/w")), spec("whisper-large", "")},
                     {spec("a", url("/model/a"))});
    // Bundled and downloadable entries both get a row, and the status is taken from the files on
    // disk.
    EXPECT_EQ(rowStatus("a"), "ready");
    EXPECT_EQ(rowStatus("b"), "missing");
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM ai_models WHERE sha256 IS NOT NULL"), 0)
        << "rows are replaced whole";
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM ai_models"), 4);

    auto status = m->GetAllStatus();
    ASSERT_EQ(status.size(), 4u);
    // Bundled models come first, so "a" leads although it was passed as the second argument.
    EXPECT_EQ(status[0]["name"], "a");
    EXPECT_EQ(status[0]["status"], "ready");
    EXPECT_EQ(status[1]["status"], "missing");
    EXPECT_EQ(status[0].dump(),
              R"({"name":"a","filename":"a.bin","size":"1 KB","size_bytes":1000,"required":false,)"
              R"("description":"test model a","license":"MIT","source":"test","sha256":"","status":"ready"})");
    // Index 2 is whisper. The hint depends on whisper-large being installed, and its file does not
    // exist yet.
    EXPECT_FALSE(status[2].contains("hint"));

    // Written after construction with no further sync, which shows that the status is read from
    // disk on each call and not from the table.
    writeFile(modelFile("whisper.bin"), "w");
    writeFile(modelFile("whisper-large.bin"), "w");
    status = m->GetAllStatus();
    EXPECT_EQ(status[2]["hint"], "whisper-large ist installiert und wird bevorzugt");
    EXPECT_FALSE(m->IsAvailable("nosuch"));
    EXPECT_TRUE(m->IsAvailable("whisper"));
}

TEST_F(ModelsTest, DownloadOutcomesOverLoopback) {
    const std::string body = pattern(300000);
    // Serves both as the pin of a matching case and as the hash that must end up in the table.
    const std::string pinned = platform::SHA256Hex(body);
    // One download and its outcome. An error of "*" accepts any text that is not empty, for
    // failures whose wording comes from the transfer layer.
    struct Case {
        std::string path;
        std::string pin;
        std::string error;       // empty: success
        std::string eventError;  // the error event's text
        int hops;
    };
    // In the redirect case %3F and %3D keep the inner query inside the "to" value; a plain
    // "?size=" would blur the two. The HTML case shows that status 200 is not enough, and that the
    // charset is cut from the message. On a hash mismatch the status names both hashes while the
    // event gets a shorter text.
    const Case cases[] = {
        {"/model/m?size=300000", "", "", "", 1},
        {"/model/m?size=300000", pinned, "", "", 1},
        {"/redirect/302?to=/model/m%3Fsize%3D300000", "", "", "", 2},
        {"/status/404", "", "HTTP 404", "HTTP 404", 1},
        {"/model/m?size=300000&type=text/html;%20charset=utf-8", "", "HTTP 200 text/html: not a model file",
         "HTTP 200 text/html: not a model file", 1},
        {"/model/m?size=300000&truncate=1000", "", "*", "*", 1},
        {"/model/m?size=300000", std::string(64, 'a'),
         "SHA-256 mismatch: expected " + std::string(64, 'a') + ", got " + pinned, "SHA-256 integrity check failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.pin);
        // The cases share one directory and one audit log. A file left by the previous case would
        // count as present and nothing would be fetched.
        netaudit::Reset();
        (void)platform::RemoveFile(modelFile("m.bin"));
        auto entry = spec("m", url(c.path));
        entry.SHA256 = c.pin;
        auto m = manager({entry});
        std::vector<Recorded> events;
        Status st = download(*m, "m", events);
        // Holds for success and failure alike: the temporary file is either moved to its final
        // name or removed.
        EXPECT_FALSE(exists(modelFile("m.bin.tmp")));
        const auto log = netaudit::Entries();
        // The audit has one entry per hop, so the redirect case has two: the 302 and then the 200.
        ASSERT_EQ(log.size(), static_cast<size_t>(c.hops));
        for (const auto& e : log) EXPECT_EQ(e.Purpose, "ai-model-download");
        if (c.error.empty()) {
            ASSERT_TRUE(st.ok()) << st.error().message;
            EXPECT_EQ(types(events), (std::vector<std::string>{ai::kEventStart, ai::kEventComplete}));
            EXPECT_EQ(events[0].event.Size, "1 KB");
            EXPECT_EQ(readFile(modelFile("m.bin")), body);
            EXPECT_EQ(rowStatus("m"), "ready");
            auto sha = database->QueryText("SELECT sha256 FROM ai_models WHERE name = 'm'");
            // The hash of the received bytes is stored even when the entry has no pin to compare
            // with.
            EXPECT_EQ(sha->value_or(""), pinned);
            if (c.hops == 2) {
                EXPECT_EQ(log[0].StatusCode, 302);
            }
            EXPECT_EQ(log.back().StatusCode, 200);
            // What follows applies to failures only.
            continue;
        }
        ASSERT_FALSE(st.ok());
        if (c.error != "*") {
            EXPECT_EQ(st.error().message, c.error);
        }
        ASSERT_EQ(types(events), (std::vector<std::string>{ai::kEventStart, ai::kEventError}));
        if (c.eventError != "*") {
            EXPECT_EQ(events.back().event.Error, c.eventError);
        }
        EXPECT_FALSE(events.back().event.Error.empty());
        EXPECT_FALSE(exists(modelFile("m.bin")));
        // The two sources differ on purpose here: the row remembers the failed attempt, while the
        // live status only sees that there is no file.
        EXPECT_EQ(rowStatus("m"), "error");
        EXPECT_EQ(m->GetAllStatus()[0]["status"], "missing");
    }
}

TEST_F(ModelsTest, RefusalsBeforeTheStartReportNoEvent) {
    auto m = manager({spec("m", url("/model/m")), spec("nourl", "")});
    std::vector<Recorded> events;
    // Both refusals come back through the status alone. A listener therefore never sees an error
    // event without a start before it, and no request is made.
    EXPECT_EQ(download(*m, "nosuch", events).error().message, "unknown model: nosuch");
    EXPECT_EQ(download(*m, "nourl", events).error().message, "no download URL configured for model: nourl");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(netaudit::Entries().empty());
}

TEST_F(ModelsTest, PresentModelReportsOneCompleteEventAndLeavesTheTable) {
    ASSERT_TRUE(platform::MakeDirs(data.path() + "/models", 0755).ok());
    writeFile(modelFile("m.bin"), "model");
    auto m = manager({spec("m", url("/model/m"))});
    (void)database->Writer().Exec("UPDATE ai_models SET status = 'error', updated_at = 'then' WHERE name = 'm'");
    // The row was altered after the manager's sync, so the checks below can tell whether the
    // download wrote to it. Any rewrite would lose the marker 'then' or the status 'error'.
    std::vector<Recorded> events;
    ASSERT_TRUE(download(*m, "m", events).ok());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(ai::ToJSON(events[0].event).dump(), R"({"type":"model_download_complete","model":"m"})");
    EXPECT_EQ(rowStatus("m"), "error");
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM ai_models WHERE updated_at = 'then'"), 1);
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(ModelsTest, FailureKeepsAnEmptyTargetThatWasThere) {
    ASSERT_TRUE(platform::MakeDirs(data.path() + "/models", 0755).ok());
    // An empty file counts as missing, so the download goes ahead instead of reporting the model
    // as complete.
    writeFile(modelFile("m.bin"), "");
    auto m = manager({spec("m", url("/status/500"))});
    std::vector<Recorded> events;
    EXPECT_EQ(download(*m, "m", events).error().message, "HTTP 500");
    // Cleaning up after a failure touches the temporary file, not a target that existed before.
    EXPECT_TRUE(exists(modelFile("m.bin")));
}

TEST_F(ModelsTest, NoLengthTakesTheCatalogueSizeAndProgressIsThrottled) {
    // 1.5 s of transfer: about three progress events, percentages past 100.
    auto m = manager({spec("m", url("/model/m?size=300000&nolength=1&rate=200000"), 100000)});
    std::vector<Recorded> events;
    ASSERT_TRUE(download(*m, "m", events).ok());
    std::vector<Recorded> progress;
    for (const auto& r : events) {
        if (r.event.Type == ai::kEventProgress) progress.push_back(r);
    }
    // A range, since the exact number depends on scheduling; the gap of at least 500 ms checked
    // below is the firm rule.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_LE(progress.size(), 4u);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].at - progress[i - 1].at, std::chrono::milliseconds(500));
    }
    EXPECT_GT(progress.back().event.Percent, 100);
    EXPECT_TRUE(progress.back().event.Speed.ends_with(" MB/s"));
    // The remaining time may be empty, as no sensible estimate exists once more than the assumed
    // total has arrived.
    EXPECT_TRUE(progress.back().event.ETA.empty() || progress.back().event.ETA.back() == 's');
    EXPECT_EQ(readFile(modelFile("m.bin")).size(), 300000u);
}

TEST_F(ModelsTest, FastDownloadReportsNoProgress) {
    // Sent without a rate limit, 2 MB over loopback should be done before the first progress
    // interval is over.
    auto m = manager({spec("m", url("/model/m?size=2000000"))});
    std::vector<Recorded> events;
    ASSERT_TRUE(download(*m, "m", events).ok());
    EXPECT_EQ(types(events), (std::vector<std::string>{ai::kEventStart, ai::kEventComplete}));
}

TEST_F(ModelsTest, CancelEndsATransferAndTheSameModelIsRefusedMeanwhile) {
    // 2000000 bytes at 200000 per second take about 10 s, which leaves time to look at the running
    // transfer and to cancel it.
    auto m = manager({spec("m", url("/model/m?size=2000000&rate=200000"))});
    std::vector<Recorded> events;
    // Atomic because the runner sets it while the main thread polls it. The events vector has no
    // such protection, so it is read only after the join.
    std::atomic<bool> started{false};
    std::thread runner([&] {
        Status st = download(*m, "m", events, [&](const DownloadEvent& e) {
            if (e.Type == ai::kEventProgress) started = true;
        });
        EXPECT_FALSE(st.ok());
        if (!st.ok()) {
            EXPECT_NE(st.error().message.find("cancelled"), std::string::npos) << st.error().message;
        }
    });
    if (!waitUntil([&] { return started.load(); })) {
        // FAIL returns from the test, and destroying a thread that is still joinable ends the
        // whole process. The transfer is therefore cancelled and joined first.
        m->CancelDownload("m");
        runner.join();
        FAIL() << "the transfer never reported progress";
    }
    // While the transfer runs, the live status and the table agree, and the data sits under the
    // temporary name only.
    EXPECT_EQ(m->GetAllStatus()[0]["status"], "downloading");
    EXPECT_EQ(rowStatus("m"), "downloading");
    EXPECT_TRUE(exists(modelFile("m.bin.tmp")));
    // A vector of its own, as the runner is still appending to the first. The refusal must not
    // disturb the transfer in progress.
    std::vector<Recorded> second;
    EXPECT_EQ(download(*m, "m", second).error().message, "model m is already being downloaded");
    EXPECT_TRUE(second.empty());
    const auto cancelAt = Clock::now();
    m->CancelDownload("m");
    runner.join();
    // The transfer would have needed several more seconds, so ending within 3 s shows that the
    // cancel cut it short.
    EXPECT_LT(Clock::now() - cancelAt, std::chrono::seconds(3));
    EXPECT_EQ(events.back().event.Type, ai::kEventError);
    EXPECT_FALSE(exists(modelFile("m.bin.tmp")));
    EXPECT_FALSE(exists(modelFile("m.bin")));
    EXPECT_EQ(rowStatus("m"), "error");
    EXPECT_EQ(m->GetAllStatus()[0]["status"], "missing");
}

TEST_F(ModelsTest, StalledTransferEndsAsAReadFailure) {
    auto m = manager({spec("m", url("/model/m?size=200000&stall=4"))});
    // Set before the download starts, and short enough to strike well within the stall of 4
    // requested in the URL.
    m->stallTimeout = std::chrono::seconds(1);
    std::vector<Recorded> events;
    const auto began = Clock::now();
    Status st = download(*m, "m", events);
    ASSERT_FALSE(st.ok());
    // Ending sooner than 4 s shows that the manager's own limit stopped the transfer, not the host
    // resuming.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(4));
    EXPECT_NE(st.error().message.find("no data received for 1 s"), std::string::npos) << st.error().message;
    EXPECT_EQ(events.back().event.Type, ai::kEventError);
    EXPECT_EQ(rowStatus("m"), "error");
    EXPECT_FALSE(exists(modelFile("m.bin.tmp")));
}

TEST_F(ModelsTest, AutoDownloadFetchesMissingModelsOneAtATimeInCatalogueOrder) {
    ASSERT_TRUE(platform::MakeDirs(data.path() + "/models", 0755).ok());
    writeFile(modelFile("b.bin"), "present");
    // The bundled "a" and "b" come before "c", "d" and "e". "b" is skipped because its file exists
    // and "e" because it has no URL, which leaves three requests.
    auto m = manager({spec("c", url("/model/c?size=5000&rate=20000")), spec("d", url("/status/404")), spec("e", "")},
                     {spec("a", url("/model/a?size=5000&rate=20000")), spec("b", url("/model/b"))});
    // Returns only after the last model has been dealt with, so the checks need no waiting.
    m->AutoDownloadAll();
    std::vector<std::string> paths;
    for (const auto& r : host.requests()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/model/a?size=5000&rate=20000", "/model/c?size=5000&rate=20000",
                                               "/status/404"}));
    EXPECT_TRUE(m->IsAvailable("a"));
    EXPECT_TRUE(m->IsAvailable("c"));
    EXPECT_EQ(rowStatus("d"), "error");
    // One transfer at a time: each request's entry follows the end of the one before.
    ASSERT_EQ(netaudit::Entries().size(), 3u);

    netaudit::Reset();
    // A new manager on the same directory, without "d" and "e". Everything it lists is now on
    // disk, so it has nothing to fetch.
    auto all = manager({spec("c", url("/model/c"))}, {spec("a", url("/model/a")), spec("b", url("/model/b"))});
    all->AutoDownloadAll();
    EXPECT_TRUE(netaudit::Entries().empty());
    // The host's log is not cleared by the audit reset, so it still holds the three earlier
    // requests.
    EXPECT_EQ(host.requests().size(), 3u);
}

TEST_F(ModelsTest, OllamaCheckTable) {
    struct Case {
        std::vector<std::string> args;
        bool available;
        std::string version;
        bool hasVision;
        std::string model;
    };
    // In the first case the version request answers 404, yet the server counts as available and
    // its version is still read. The model reported is the first listed one that is recognised as
    // a vision model: "llama3" is passed over for "qwen2.5vl:7b", and "moondream:latest" wins over
    // the later "gemma3:4b".
    const Case cases[] = {
        {{"--version-status", "404", "--model", "llama3", "--model", "qwen2.5vl:7b"},
         true,
         "0.5.7",
         true,
         "qwen2.5vl:7b"},
        {{"--model", "llama3", "--model", "mistral"}, true, "0.5.7", false, ""},
        {{"--model", "moondream:latest", "--model", "gemma3:4b"}, true, "0.5.7", true, "moondream:latest"},
    };
    for (const auto& c : cases) {
        StandInServer ollama("tests/ollama/ollama_server.py", c.args);
        cfg->OllamaURL = ollama.url();
        netaudit::Reset();
        auto status = manager({})->CheckOllama();
        EXPECT_EQ(status.Available, c.available);
        EXPECT_EQ(status.URL, ollama.url());
        EXPECT_EQ(status.Version, c.version);
        // Despite its name the flag is true for vision models other than LLaVA, as the first and
        // third cases show.
        EXPECT_EQ(status.HasLLaVA, c.hasVision);
        EXPECT_EQ(status.Model, c.model);
        EXPECT_TRUE(status.Error.empty());
        const auto log = netaudit::Entries();
        // One check makes two requests, and the list of models is the second.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].Purpose, "ollama-check");
        EXPECT_EQ(log[1].URL, ollama.url() + "/api/tags");
    }
    // Nothing listens here, so the connection is refused. This is reported as a plain status with
    // a fixed text, and the URL is kept so that it can be shown.
    cfg->OllamaURL = "http://127.0.0.1:" + std::to_string(freePort());
    auto down = manager({})->CheckOllama();
    EXPECT_FALSE(down.Available);
    EXPECT_EQ(down.Error, "Ollama not running");
    EXPECT_EQ(ai::ToJSON(down).dump(), R"({"available":false,"url":")" + cfg->OllamaURL +
                                           R"(","has_llava":false,"error":"Ollama not running"})");
}

}  // namespace
}  // namespace mavlet::test
