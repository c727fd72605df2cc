// The worker's vision component over an Ollama client.
#pragma once

#include <string>

#include "ai/worker.h"
#include "ollama/client.h"

namespace mavlet::ai {

class ollamaAdapter : public VisionLLM {
public:
    explicit ollamaAdapter(ollama::Client client) : client_(std::move(client)) {}

    // The client's answer, unchanged.
    Result<std::string> AnalyzeImage(const std::string& model, const std::string& imagePath,
                                     const std::string& prompt) override;
    // The client's health copied field by field.
    VisionHealth HealthCheck() override;

    // Set once at start-up, before any job runs.
    void SetPreferredModel(const std::string& model) { client_.PreferredModel = model; }
    const ollama::Client& client() const { return client_; }

private:
    ollama::Client client_;
};

}  // namespace mavlet::ai
