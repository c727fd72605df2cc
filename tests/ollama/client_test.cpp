#include <gtest/gtest.h>

#include "ollama/client.h"
#include "support/server_process.h"
#include "support/standin.h"

using namespace mavlet;

TEST(OllamaClient, BestModelRules) {
    struct Case {
        std::vector<std::string> models;
        std::string preferred;
        std::string best;
    };
    const Case cases[] = {
        {{"llama3", "moondream:latest", "qwen2.5vl:7b"}, "", "moondream:latest"},
        {{"llama3", "llava:13b"}, "llava", "llava:13b"},
        {{"llama3", "gemma3:4b"}, "llava", "gemma3:4b"},
        {{"llama3", "mistral"}, "", "llama3"},
        {{}, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ollama::ChooseBestModel(c.models, c.preferred), c.best);
}

TEST(OllamaClient, HealthCheckAgainstAStandIn) {
    test::StandInServer server("tests/ollama/ollama_server.py", {"--model", "llama3", "--model", "qwen2.5vl:7b"});
    ollama::Client client(server.url(), std::chrono::seconds(5));
    auto status = client.HealthCheck();
    EXPECT_TRUE(status.Available);
    EXPECT_EQ(status.Version, "0.5.7");
    EXPECT_EQ(status.Models, (std::vector<std::string>{"llama3", "qwen2.5vl:7b"}));
    EXPECT_EQ(status.BestModel, "qwen2.5vl:7b");
}

TEST(OllamaClient, VersionErrorStillListsModelsAndDeadServerIsUnavailable) {
    test::StandInServer server("tests/ollama/ollama_server.py",
                               {"--version-status", "404", "--model", "a", "--model", "b"});
    auto status = ollama::Client(server.url(), std::chrono::seconds(5)).HealthCheck();
    EXPECT_FALSE(status.Available);
    EXPECT_EQ(status.Models.size(), 2u);
    EXPECT_EQ(status.BestModel, "a");

    auto down = ollama::Client("http://127.0.0.1:" + std::to_string(test::freePort()), std::chrono::seconds(2))
                    .HealthCheck();
    EXPECT_FALSE(down.Available);
    EXPECT_TRUE(down.Models.empty());
}
