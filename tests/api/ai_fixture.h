// The /api/ai routes over a real socket: a migrated database, a model
// manager over a test catalogue, and a running AI worker over substitutes
// (a CLIP model whose text vector and origin each test picks; the others
// seem present but fail at once), which records every job as it starts.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/clip.h"
#include "ai/models.h"
#include "ai/worker.h"
#include "api/ai/ai.h"
#include "api/routes_fixture.h"

namespace mavlet::api::test {

// Answers every text with the vector the test set.
class FakeCLIP : public ai::CLIPEmbedder {
public:
    ai::Embedding text;
    std::vector<std::string> embedded;  // texts asked for, in order

    Result<ai::Embedding> ComputeVideoEmbedding(const std::string&, const std::string&, const std::string&,
                                                double) override {
        return Error("not used");
    }
    Result<ai::Embedding> EmbedImage(const std::string&) override { return Error("not used"); }
    ai::Embedding EmbedText(const std::string& t) override {
        embedded.push_back(t);
        return text;
    }
    bool IsReady() const override { return true; }
    void SetInferenceServer(std::shared_ptr<ai::InferenceServer>) override {}
    Result<std::vector<ai::TagSuggestion>> SuggestTags(const std::string&, const std::vector<ai::TagInfo>&, float,
                                                       int) override {
        return std::vector<ai::TagSuggestion>{};
    }
};

class NoMiniLM : public ai::TextEmbedder {
public:
    ai::Embedding EmbedTags(const std::vector<std::string>&) override { return {}; }
    Result<std::vector<ai::TagSuggestion>> RecommendTags(db::Database&, int64_t, int) override {
        return Error("no MiniLM in this test");
    }
    void SetInferenceServer(std::shared_ptr<ai::InferenceServer>) override {}
};

// Installed, as far as the worker can tell, so its jobs run (and fail).
class FailingWhisper : public ai::Transcriber {
public:
    bool IsReady() const override { return true; }
    Result<ai::TranscriptResult> Transcribe(const std::string&, const std::string&, const std::string&) override {
        return Error("no whisper in this test");
    }
};

class NoScenes : public ai::SceneAnalyzer {
public:
    Result<std::vector<ai::SceneChange>> DetectScenes(const std::string&, const std::string&, const std::string&,
                                                      double) override {
        return Error("no scene detection in this test");
    }
};

// Reachable with a vision model, as far as the worker can tell, so its jobs
// run (and fail).
class FailingVision : public ai::VisionLLM {
public:
    Result<std::string> AnalyzeImage(const std::string&, const std::string&, const std::string&) override {
        return Error("no vision model in this test");
    }
    ai::VisionHealth HealthCheck() override { return {true, "0", {"test-vision"}, "test-vision"}; }
};

// A started job as the worker reported it.
struct StartedJob {
    std::string type;
    int64_t mediaId = 0;
    int64_t priority = 0;
    bool operator==(const StartedJob&) const = default;
};

class AIRoutesTest : public RoutesTest {
protected:
    void attach() override;
    void TearDown() override;
    // The downloadable models of the manager (none by default).
    virtual std::vector<ai::ModelSpec> catalogue() { return {}; }

    void grantConsent();
    int64_t addMedia(const std::string& name, std::optional<std::string> displayTitle = std::nullopt);
    void trash(int64_t mediaId);

    std::shared_ptr<ai::ModelManager> models;
    std::shared_ptr<FakeCLIP> clip = std::make_shared<FakeCLIP>();
    // The jobs started so far, waiting up to `limit` until there are `count`.
    std::vector<StartedJob> startedJobs(size_t count = 0, std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::shared_ptr<ai::AIWorker> worker;
    std::shared_ptr<AIHandler> ai;
    std::mutex jobsMu;
    std::vector<StartedJob> jobs;
    int mediaCount = 0;
};

// A catalogue entry of `size` bytes at `url`.
ai::ModelSpec testModel(const std::string& name, const std::string& url, int64_t size);

}  // namespace mavlet::api::test
