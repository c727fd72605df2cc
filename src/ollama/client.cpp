/*
 * Talks to an Ollama server over HTTP. HealthCheck reads the version and the model list through
 * checkGet and picks a model with ChooseBestModel; the image calls take the model name from their
 * caller and do not look at that choice. They read the pictures from disk, send them as Base64
 * through postGenerate and use the text under "response". AnalyzeImage reports a bad reply as an
 * error, while CompareWithReference turns it into a confidence of 0.
 */
#include "ollama/client.h"

#include <cmath>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "ollama/answer.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace mavlet::ollama {

const char* const kFacesPrompt =
    "List all people and animals visible in this image.\n"
    "For each one give its type (\"person\" or \"animal\"), a description of notable features "
    "(hair colour, clothing, breed, fur colour) and its position in the frame (\"left\", \"center\" or \"right\").\n"
    "Respond ONLY with a JSON object of this form:\n"
    "{\"entities\": [{\"type\": \"person\", \"description\": \"woman with brown hair\", \"position\": \"center\"}, "
    "{\"type\": \"animal\", \"description\": \"golden retriever dog\", \"position\": \"left\"}]}\n"
    "If no person or animal is visible, respond with {\"entities\": []}\n";

// ComparisonConfidence reads the keys same_person and confidence, and CompareWithReference sends
// the images in the order named here, so a new wording must keep both.
const char* const kComparePrompt =
    "Do these two images show the same person? The first image is the person to identify, the second is the "
    "reference. Answer with a confidence score from 0.0 to 1.0 as JSON only: "
    "{\"same_person\": true, \"confidence\": 0.85}";

namespace {

const char* const kVisionPrefixes[] = {"qwen3-vl", "qwen2.5vl", "qwen2-vl", "gemma4", "gemma3", "moondream"};

// The version and model-list calls only find out whether the server is there.
std::optional<platform::HttpReply> checkGet(const Client& c, const std::string& path) {
    // A failed request becomes nullopt; the HTTP status of a reply is left for the caller to
    // judge.
    platform::HttpRequest req;
    req.url = c.BaseURL + path;
    req.timeout = c.Timeout;
    req.cancel = c.Cancel;
    auto reply = platform::SendHttp(platform::purpose::OllamaCheck, req);
    if (!reply) return std::nullopt;
    return *reply;
}

Result<platform::HttpReply> postGenerate(const Client& c, const nlohmann::json& body) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = c.BaseURL + "/api/generate";
    req.headers = {{"Content-Type", "application/json"}};
    // Invalid UTF-8 in a prompt or model name would make dump throw; this handler writes a
    // replacement character instead.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.timeout = c.Timeout;
    req.cancel = c.Cancel;
    return platform::SendHttp(platform::purpose::Ollama, req);
}

}  // namespace

Client New(const std::string& baseURL) { return Client(baseURL); }

Client NewWithTimeout(const std::string& baseURL, int seconds) {
    return Client(baseURL, std::chrono::seconds(seconds));
}

std::string EncodeBase64(const std::string& bytes) {
    // Each started group of 3 bytes takes 4 characters: 4 bytes give 8, no bytes give 0.
    // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool IsVisionModel(const std::string& name) {
    for (const char* prefix : kVisionPrefixes) {
        if (startsWith(name, prefix)) return true;
    }
    return false;
}

// Within each step the order of models decides, not that of kVisionPrefixes: moondream listed
// before gemma3 wins. A preferred prefix that matches nothing falls through to the vision models,
// and the last resort may be a model that is not known to read images.
std::string ChooseBestModel(const std::vector<std::string>& models, const std::string& preferred) {
    if (!preferred.empty()) {
        for (const auto& m : models) {
            if (startsWith(m, preferred)) return m;
        }
    }
    for (const auto& m : models) {
        if (IsVisionModel(m)) return m;
    }
    return models.empty() ? "" : models.front();
}

HealthStatus Client::HealthCheck() const {
    HealthStatus status;
    auto version = checkGet(*this, "/api/version");
    // Without a reply the model list is not asked for. A status other than 200 leaves Available
    // false, yet the list is still read.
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

Result<std::string> Client::AnalyzeImage(const std::string& model, const std::string& imagePath,
                                         const std::string& prompt) const {
    auto image = platform::ReadFile(imagePath);
    if (!image) return image.error().wrap("read image");
    // With stream false the server answers in one JSON object, which the parse below needs; a
    // streamed answer would come as many. The low temperature makes answers vary less between
    // calls.
    nlohmann::json body = {{"model", model},
                           {"prompt", prompt},
                           {"images", {EncodeBase64(*image)}},
                           {"stream", false},
                           {"options", {{"temperature", 0.1}}}};
    auto reply = postGenerate(*this, body);
    if (!reply) return reply.error().wrap("ollama request");
    if (reply->status != 200) return Error(strprintf("ollama error %d: %s", reply->status, reply->body.c_str()));
    // The JSON parser refuses invalid UTF-8, so without the replacement one bad byte would lose
    // the whole answer.
    auto doc = nlohmann::json::parse(ValidUTF8(reply->body), nullptr, false);
    if (!doc.is_object()) return Error("decode ollama reply: invalid JSON");
    auto it = doc.find("response");
    // A missing or null response counts as an empty answer, while a value of another type is an
    // error.
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Error("decode ollama reply: response is not a string");
    return it->get<std::string>();
}

Result<std::string> Client::AnalyzeImageForFaces(const std::string& model, const std::string& imagePath) const {
    return AnalyzeImage(model, imagePath, kFacesPrompt);
}

double ComparisonConfidence(const std::string& answer) {
    auto doc = ParseAnswerJSON(answer);
    if (!doc.is_object()) return 0.0;
    auto same = doc.find("same_person");
    auto confidence = doc.find("confidence");
    // The confidence counts only beside a boolean true: true with 0.85 gives 0.85, but false with
    // 0.9 gives 0, and so does "true" as a string.
    if (same == doc.end() || !same->is_boolean() || !same->get<bool>()) return 0.0;
    if (confidence == doc.end() || !confidence->is_number()) return 0.0;
    const double value = confidence->get<double>();
    // A model may say 85 for 85 %, or anything: only a probability counts.
    if (!std::isfinite(value) || value < 0 || value > 1) return 0.0;
    return value;
}

Result<double> Client::CompareWithReference(const std::string& model, const std::string& imagePath,
                                            const std::string& referencePath) const {
    auto image = platform::ReadFile(imagePath);
    if (!image) return image.error();
    auto reference = platform::ReadFile(referencePath);
    if (!reference) return reference.error();
    nlohmann::json body = {{"model", model},
                           {"prompt", kComparePrompt},
                           {"images", {EncodeBase64(*image), EncodeBase64(*reference)}},
                           {"stream", false}};
    auto reply = postGenerate(*this, body);
    if (!reply) return reply.error();
    // A refusal, prose or a reply of another shape counts as a different person.
    auto doc = nlohmann::json::parse(ValidUTF8(reply->body), nullptr, false);
    // The HTTP status is not consulted here: an error reply without a "response" string ends as 0
    // too, where AnalyzeImage would return an error.
    if (!doc.is_object() || !doc.contains("response") || !doc["response"].is_string()) return 0.0;
    return ComparisonConfidence(doc["response"].get<std::string>());
}

}  // namespace mavlet::ollama
