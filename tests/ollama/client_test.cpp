#include <gtest/gtest.h>

#include "netaudit/netaudit.h"
#include "ollama/answer.h"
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

    auto down =
        ollama::Client("http://127.0.0.1:" + std::to_string(test::freePort()), std::chrono::seconds(2)).HealthCheck();
    EXPECT_FALSE(down.Available);
    EXPECT_TRUE(down.Models.empty());
}

namespace {

// A picture of more than 57 bytes, so a Base64 text with line breaks would show them.
std::string writeImage(const test::TempDir& dir, const std::string& name, size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
    test::writeFile(dir.file(name), bytes);
    return dir.file(name);
}

std::vector<nlohmann::json> generateBodies(const test::StandInServer& server) {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests()) {
        if (r["method"] == "POST") out.push_back(r["body"]);
    }
    return out;
}

}  // namespace

TEST(OllamaClient, AnalyzeImageSendsOneImageWithTheTemperatureAndReturnsTheAnswer) {
    test::TempDir dir;
    const std::string image = writeImage(dir, "a.jpg", 300);
    test::StandInServer server("tests/ollama/ollama_server.py",
                               {"--model", "moondream:latest", "--answer", "describe=a red square", "--answer",
                                "people and animals={\"entities\": []}"});
    auto client = ollama::NewWithTimeout(server.url(), 5);
    netaudit::Reset();

    auto answer = client.AnalyzeImage("moondream:latest", image, "describe this");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, "a red square");
    auto faces = client.AnalyzeImageForFaces("moondream:latest", image);
    ASSERT_TRUE(faces.ok()) << faces.error().message;
    EXPECT_EQ(*faces, "{\"entities\": []}");

    auto bodies = generateBodies(server);
    ASSERT_EQ(bodies.size(), 2u);
    const nlohmann::json expected = {{"model", "moondream:latest"},
                                     {"prompt", "describe this"},
                                     {"images", {ollama::EncodeBase64(test::readFile(image))}},
                                     {"stream", false},
                                     {"options", {{"temperature", 0.1}}}};
    EXPECT_EQ(bodies[0], expected);
    const std::string b64 = bodies[0]["images"][0];
    EXPECT_EQ(b64.find('\n'), std::string::npos);
    EXPECT_EQ(b64.size(), 400u);
    EXPECT_EQ(bodies[1]["prompt"], ollama::kFacesPrompt);
    EXPECT_EQ(server.requests()[0]["content_type"], "application/json");

    client.HealthCheck();
    std::vector<std::string> purposes;
    for (const auto& e : netaudit::Entries()) purposes.push_back(e.Purpose + " " + e.Method + " " + e.URL);
    EXPECT_EQ(purposes, (std::vector<std::string>{"ollama POST " + server.url() + "/api/generate",
                                                  "ollama POST " + server.url() + "/api/generate",
                                                  "ollama-check GET " + server.url() + "/api/version",
                                                  "ollama-check GET " + server.url() + "/api/tags"}));
}

TEST(OllamaClient, Base64IsStandardWithPadding) {
    EXPECT_EQ(ollama::EncodeBase64(""), "");
    EXPECT_EQ(ollama::EncodeBase64("f"), "Zg==");
    EXPECT_EQ(ollama::EncodeBase64("fo"), "Zm8=");
    EXPECT_EQ(ollama::EncodeBase64("foo"), "Zm9v");
    EXPECT_EQ(ollama::EncodeBase64("\xfb\xff"), "+/8=");
}

TEST(OllamaClient, AnalyzeImageErrors) {
    test::TempDir dir;
    const std::string image = writeImage(dir, "a.jpg", 10);
    test::StandInServer server("tests/ollama/ollama_server.py", {"--model", "llava:13b"});
    auto client = ollama::NewWithTimeout(server.url(), 5);

    auto missing = client.AnalyzeImage("llava:13b", dir.file("none.jpg"), "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message.rfind("read image: ", 0), 0u) << missing.error().message;
    EXPECT_TRUE(server.requests().empty()) << "nothing is sent for an unreadable image";

    auto unknown = client.AnalyzeImage("nosuch", image, "x");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message,
              "ollama error 404: {\"error\": \"model \\\"nosuch\\\" not found, try pulling it first\"}");

    auto down = ollama::NewWithTimeout("http://127.0.0.1:" + std::to_string(test::freePort()), 2)
                    .AnalyzeImage("llava:13b", image, "x");
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().message.rfind("ollama request: ", 0), 0u) << down.error().message;
}

TEST(OllamaClient, CompareWithReferenceReadsTheConfidenceOnlyForTheSamePerson) {
    test::TempDir dir;
    const std::string probe = writeImage(dir, "probe.jpg", 80);
    const std::string reference = writeImage(dir, "ref.jpg", 20);
    struct Case {
        std::string answer;
        double confidence;
    };
    const Case cases[] = {
        {"{\"same_person\": true, \"confidence\": 0.85}", 0.85},
        {"{\"same_person\": false, \"confidence\": 0.9}", 0},
        {"Yes, this is clearly the same man.", 0},
        {"{\"confidence\": 0.7}", 0},
        // Wrapped in fences or prose: the one object from the first brace counts.
        {"```json\n{\"same_person\": true, \"confidence\": 0.8}\n```", 0.8},
        {"Sure! {\"same_person\": true, \"confidence\": 1} and {\"x\": 1}", 1},
        // Only a probability is a confidence.
        {"{\"same_person\": true, \"confidence\": 85}", 0},
        {"{\"same_person\": true, \"confidence\": -0.1}", 0},
        {"{\"same_person\": true, \"confidence\": 1e999}", 0},
        {"{\"same_person\": \"yes\", \"confidence\": 0.9}", 0},
    };
    for (const auto& c : cases) {
        test::StandInServer server("tests/ollama/ollama_server.py",
                                   {"--model", "qwen2.5vl:7b", "--answer", "same person=" + c.answer});
        auto got = ollama::NewWithTimeout(server.url(), 5).CompareWithReference("qwen2.5vl:7b", probe, reference);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_DOUBLE_EQ(*got, c.confidence) << c.answer;
        auto bodies = generateBodies(server);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["images"], (nlohmann::json{ollama::EncodeBase64(test::readFile(probe)),
                                                       ollama::EncodeBase64(test::readFile(reference))}));
        EXPECT_FALSE(bodies[0].contains("options"));
        EXPECT_EQ(bodies[0]["stream"], false);
        EXPECT_EQ(bodies[0]["prompt"], ollama::kComparePrompt);
    }
    // An unknown model is a refusal, not an error.
    test::StandInServer server("tests/ollama/ollama_server.py", {"--model", "other"});
    auto refused = ollama::NewWithTimeout(server.url(), 5).CompareWithReference("qwen2.5vl:7b", probe, reference);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(*refused, 0);
    EXPECT_FALSE(ollama::NewWithTimeout(server.url(), 5).CompareWithReference("x", dir.file("gone"), reference).ok());
}

TEST(OllamaAnswer, InvalidUTF8IsReplacedAndCutsKeepWholeCodePoints) {
    EXPECT_EQ(ollama::ValidUTF8("ok \xC3\xA4"), "ok \xC3\xA4");
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},                                  // truncated
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(ollama::ValidUTF8(c.in), c.out) << c.in;
    EXPECT_EQ(ollama::CutUTF8Bytes("ab\xC3\xA4", 3), "ab");
    EXPECT_EQ(ollama::CutUTF8Bytes("ab\xC3\xA4", 4), "ab\xC3\xA4");
    EXPECT_EQ(ollama::CutUTF8Bytes("abc", 2), "ab");
}

TEST(OllamaAnswer, TheWholeObjectElseTheOneFromTheFirstBrace) {
    struct Case {
        std::string answer;
        nlohmann::json parsed;  // null: nothing readable
    } cases[] = {
        {R"({"entities": []})", {{"entities", nlohmann::json::array()}}},
        {"```json\n{\"a\": 1}\n```", {{"a", 1}}},
        {"I see: {\"a\": 1} {\"b\": 2} and more", {{"a", 1}}},
        {"[1, 2] then {\"a\": [3]}", {{"a", {3}}}},
        {"{\"a\": \"x\xFFy\"}", {{"a", "x\xEF\xBF\xBDy"}}},
        {"no json here", nullptr},
        {"{broken", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = ollama::ParseAnswerJSON(c.answer);
        if (c.parsed.is_null()) {
            EXPECT_TRUE(got.is_discarded()) << c.answer;
        } else {
            EXPECT_EQ(got, c.parsed) << c.answer;
        }
    }
}
