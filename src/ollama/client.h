// Client of an Ollama server (local by default) for vision language models.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mavlet::ollama {

struct HealthStatus {
    bool Available = false;
    std::string Version;
    std::vector<std::string> Models;  // in the server's order
    std::string BestModel;            // empty when the server has no model
};

class Client {
public:
    explicit Client(std::string baseURL, std::chrono::seconds timeout = std::chrono::seconds(120))
        : BaseURL(std::move(baseURL)), Timeout(timeout) {}

    std::string BaseURL;
    std::chrono::seconds Timeout;
    // A model name prefix that HealthCheck prefers; empty means none.
    std::string PreferredModel;

    // Whether the server answers, its version and models, and the model to
    // use for vision work. Never fails: problems read as not available.
    HealthStatus HealthCheck() const;
};

// The best model of a list: the preferred prefix first, then the known vision
// model families in order, else the first model.
std::string ChooseBestModel(const std::vector<std::string>& models, const std::string& preferred);

}  // namespace mavlet::ollama
