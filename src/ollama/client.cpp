#include "ollama/client.h"

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/text.h"

namespace mavlet::ollama {
namespace {

const char* const kVisionPrefixes[] = {"qwen3-vl", "qwen2.5vl", "qwen2-vl", "gemma4", "gemma3", "moondream"};

// The version and model-list calls only find out whether the server is there.
std::optional<platform::HttpReply> checkGet(const Client& c, const std::string& path) {
    platform::HttpRequest req;
    req.url = c.BaseURL + path;
    req.timeout = c.Timeout;
    auto reply = platform::SendHttp(platform::purpose::OllamaCheck, req);
    if (!reply) return std::nullopt;
    return *reply;
}

}  // namespace

std::string ChooseBestModel(const std::vector<std::string>& models, const std::string& preferred) {
    if (!preferred.empty()) {
        for (const auto& m : models) {
            if (startsWith(m, preferred)) return m;
        }
    }
    for (const auto& m : models) {
        for (const char* prefix : kVisionPrefixes) {
            if (startsWith(m, prefix)) return m;
        }
    }
    return models.empty() ? "" : models.front();
}

HealthStatus Client::HealthCheck() const {
    HealthStatus status;
    auto version = checkGet(*this, "/api/version");
    if (!version) return status;
    if (version->status == 200) {
        status.Available = true;
        auto doc = nlohmann::json::parse(version->body, nullptr, false);
        if (doc.is_object() && doc.contains("version") && doc["version"].is_string()) {
            status.Version = doc["version"].get<std::string>();
        }
    }
    auto tags = checkGet(*this, "/api/tags");
    if (!tags) return status;
    auto doc = nlohmann::json::parse(tags->body, nullptr, false);
    if (doc.is_object() && doc.contains("models") && doc["models"].is_array()) {
        for (const auto& m : doc["models"]) {
            if (m.is_object() && m.contains("name") && m["name"].is_string()) {
                status.Models.push_back(m["name"].get<std::string>());
            }
        }
    }
    status.BestModel = ChooseBestModel(status.Models, PreferredModel);
    return status;
}

}  // namespace mavlet::ollama
