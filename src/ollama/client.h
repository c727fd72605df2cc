// Client of an Ollama server (local by default) for vision language models:
// whether it runs and which model to use, image questions, and the two fixed
// questions of the face scan.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"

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

    std::string BaseURL;           // paths are appended as they are
    std::chrono::seconds Timeout;  // of each request
    // A model name prefix that HealthCheck prefers; empty means none.
    std::string PreferredModel;
    // When set, raising it ends a request in flight (the process shutdown).
    const std::atomic<bool>* Cancel = nullptr;

    // Whether the server answers, its version and models, and the model to
    // use for vision work. Never fails: problems read as not available.
    HealthStatus HealthCheck() const;

    // The model's answer to a prompt about one image ("read image: %v",
    // "ollama request: %v", "ollama error %d: %s" with the server's text).
    Result<std::string> AnalyzeImage(const std::string& model, const std::string& imagePath,
                                     const std::string& prompt) const;
    // The people and animals of an image as the model's JSON text, unread.
    Result<std::string> AnalyzeImageForFaces(const std::string& model, const std::string& imagePath) const;
    // The model's confidence that both images show the same person; 0 when it
    // says no or answers anything but the asked JSON. Fails only when an image
    // cannot be read or the request cannot be sent.
    Result<double> CompareWithReference(const std::string& model, const std::string& imagePath,
                                        const std::string& referencePath) const;
};

// A client with the default time limit of 120 seconds, and one with its own.
Client New(const std::string& baseURL);
Client NewWithTimeout(const std::string& baseURL, int seconds);

// The best model of a list: the preferred prefix first, then the known vision
// model families in order, else the first model.
std::string ChooseBestModel(const std::vector<std::string>& models, const std::string& preferred);

// Whether a model name begins with one of the known vision model families.
bool IsVisionModel(const std::string& name);

// Standard Base64 (RFC 4648) with padding and without line breaks.
std::string EncodeBase64(const std::string& bytes);

// The confidence of a comparison answer: its JSON (read as ParseAnswerJSON
// reads it) must say "same_person" true with a "confidence" in [0, 1];
// anything else is 0.
double ComparisonConfidence(const std::string& answer);

// The fixed prompts (tests compare what the server received).
extern const char* const kFacesPrompt;
extern const char* const kComparePrompt;

}  // namespace mavlet::ollama
