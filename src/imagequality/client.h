// Client of the image-quality service of the local AI inference server: one
// POST /quality/score per picture, answered with a Score.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aiclient/aiclient.h"
#include "platform/result.h"

namespace mavlet::imagequality {

// The quality of one picture as the server rates it.
struct Score {
    double overall = 0;  // 0 to 1, higher is better
    double sharpness = 0;
    double aesthetic = 0;
    double perceptual = 0;
    double technical = 0;
    // Absent (written as null) when the server left them out.
    std::optional<std::map<std::string, double>> per_model;
    std::optional<std::vector<std::string>> models_used;
    std::string model_family;
};

// Keys overall, sharpness, aesthetic, perceptual, technical (each of the four
// left out when 0), per_model, models_used, model_family.
nlohmann::ordered_json ToJSON(const Score& score);
// Decodes a reply body; unknown keys are ignored, a null value leaves the
// field at its default. A wrong type or a number that is not finite is an
// error; overall is clamped to [0, 1].
Result<Score> ParseScore(const std::string& body);

// Text of the error returned when the server answers 503 (the capability is
// not installed there).
inline constexpr const char* kNotAvailableText = "image quality assessment not available on AI server";
Error ErrNotAvailable();
bool IsNotAvailable(const Error& err);

struct Client {
    aiclient::HTTPClient HTTP;  // address, secret, limit and cancel flag

    // Scores the picture at imagePath (an absolute path the server reads).
    Result<Score> Assess(const std::string& imagePath) const;
};

// A client with the 30-second limit per request.
Client NewClient(std::string baseURL, std::string secret);

}  // namespace mavlet::imagequality
