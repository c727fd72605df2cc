// The real executable's automatic model download at start, from a loopback
// host standing in for the public ones.
#include <gtest/gtest.h>

#include <thread>

#include "ai/ai_testkit.h"
#include "support/server_process.h"
#include "support/standin.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

// Compared as a whole with the request log, so both the order and the absence of further requests
// matter.
const char* const kPaths[] = {
    "/opencv/opencv_contrib/4.x/modules/quality/samples/brisque_model_live.yml",
    "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/onnx/model.onnx",
    "/Qdrant/clip-ViT-B-32-vision/resolve/main/model.onnx",
    "/Qdrant/clip-ViT-B-32-text/resolve/main/model.onnx",
    "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
    "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin",
};

// Names under the models directory, which differ from the names in the download paths. Only
// presence and size are checked, so their order here has no effect.
const char* const kFiles[] = {"brisque_model.yml",      "minilm-l6-v2.onnx", "clip-vit-b32-visual.onnx",
                              "clip-vit-b32-text.onnx", "whisper-small.bin", "whisper-large-v3-turbo.bin"};

}  // namespace

TEST(ModelStartup, DownloadsEveryMissingModelInCatalogueOrderAndThenNothing) {
    // The 4096 given here is the file size expected for each model further down.
    test::StandInServer host("tests/ai/model_server.py", {"--any", "4096"});
    const nlohmann::json config = {{"ai", {{"model_download_base", host.url()}}}};
    {
        test::ServerProcess server(config.dump());
        ASSERT_TRUE(server.start());
        const std::string done = "AI model whisper-large downloaded successfully";
        // This model is last in the catalogue and downloads run one after another, so its success
        // line means the earlier ones have been attempted too.
        ASSERT_TRUE(test::waitUntil([&] { return server.stderrText().find(done) != std::string::npos; }, 30s))
            << server.stderrText();
        std::vector<std::string> paths;
        for (const auto& r : host.requests()) paths.push_back(r["path"]);
        EXPECT_EQ(paths, std::vector<std::string>(std::begin(kPaths), std::end(kPaths)));
        for (const char* f : kFiles) EXPECT_EQ(test::readFile(server.dataDir() + "/models/" + f).size(), 4096u) << f;
        EXPECT_NE(server.stderrText().find("Auto-downloading AI model: brisque (< 1 MB)..."), std::string::npos);
        // The process must have exited before it is started again on the same data directory; exit
        // code 0 shows that the signal led to an orderly end.
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 0);

        // Everything present: the next start asks for nothing.
        ASSERT_TRUE(server.start());
        // A start that finds every model logs nothing; this real pause is the
        // time a wrong download would have had to begin.
        std::this_thread::sleep_for(1s);
        // The host outlives both runs and its log is cumulative, so six means the second start
        // added none.
        EXPECT_EQ(host.requests().size(), 6u);
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 0);
    }
}

// Starts the server with no configuration of its own, to prove that ordinary tests cannot reach
// the public hosts by accident.
TEST(ModelStartup, TheTestDefaultsPointTheDownloadsAtAnUnusedLoopbackPort) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start());
    const std::string failed = "AI model whisper-large download failed";
    ASSERT_TRUE(test::waitUntil([&] { return server.stderrText().find(failed) != std::string::npos; }, 20s))
        << server.stderrText();
    // Taken after the last model has failed, so the text covers the failures of the earlier models
    // too. The absent host name is checked over all of it.
    const std::string err = server.stderrText();
    EXPECT_NE(err.find("Get \"http://127.0.0.1:"), std::string::npos) << err;
    EXPECT_EQ(err.find("huggingface"), std::string::npos);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}
