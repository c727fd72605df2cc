// The /api/ai routes over a real socket: a migrated database, a model
// manager over a test catalogue, and a CLIP substitute whose text vector and
// origin each test picks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ai/clip.h"
#include "ai/models.h"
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

class AIRoutesTest : public RoutesTest {
protected:
    void bindRoutes(app::RouteBindings& bindings) override;
    // The downloadable models of the manager (none by default).
    virtual std::vector<ai::ModelSpec> catalogue() { return {}; }

    void grantConsent();
    int64_t addMedia(const std::string& name, std::optional<std::string> displayTitle = std::nullopt);
    void trash(int64_t mediaId);

    std::shared_ptr<ai::ModelManager> models;
    std::shared_ptr<FakeCLIP> clip = std::make_shared<FakeCLIP>();
    std::shared_ptr<AIHandler> ai;
    int mediaCount = 0;
};

// A catalogue entry of `size` bytes at `url`.
ai::ModelSpec testModel(const std::string& name, const std::string& url, int64_t size);

}  // namespace mavlet::api::test
