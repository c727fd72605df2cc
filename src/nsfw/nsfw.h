// Content classification: the class scores the inference server's classifier
// answers for one picture (POST /nsfw/classify), the overall score stored per
// media item, the tag names derived with configurable thresholds, and the
// sampling of a video as six frames.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aiclient/aiclient.h"
#include "config/config.h"
#include "platform/result.h"

namespace mavlet::nsfw {

// Probabilities clamped to [0, 1].
struct Scores {
    double neutral = 0, drawing = 0, suggestive = 0, explicit_ = 0, hentai = 0;
    std::string model_name;
    std::string model_family;
    std::vector<std::string> models_used;
    double agreement = 0;
};

// Keys neutral, drawing, suggestive, explicit, hentai, then model_name,
// model_family, models_used (each left out when empty) and agreement (left
// out when 0).
nlohmann::ordered_json ToJSON(const Scores& scores);

// The greatest of explicit, hentai and half of suggestive.
double Overall(const Scores& scores);

struct Thresholds {
    double Explicit = 0.7, Hentai = 0.7, Suggestive = 0.6, Safe = 0.85, Drawing = 0.7;
};
Thresholds DefaultThresholds();
// nsfw_explicit (explicit and hentai), nsfw_suggestive and nsfw_safe of the
// configuration, each only when greater than 0.
Thresholds ThresholdsFrom(const config::AIThresholds& ai);

// The tag names of one classification, first occurrence kept.
std::vector<std::string> ScoresToTags(const Scores& scores, const Thresholds& t);

inline constexpr const char* kNotAvailableText = "nsfw classification not available on AI server";
bool IsNotAvailable(const Error& err);

struct Client {
    aiclient::HTTPClient HTTP;  // address, secret, limit and cancel flag

    Result<Scores> ClassifyImage(const std::string& imagePath) const;
};

// A client with the callers' 30-second limit.
Client NewClient(std::string baseURL, std::string secret);

// ---- videos ----

struct VideoOptions {
    // Parent of the private frame folder; empty: $TMPDIR, else /tmp.
    std::string tempParent;
    std::chrono::milliseconds probeDeadline{std::chrono::seconds(30)};
    std::chrono::milliseconds frameDeadline{std::chrono::seconds(60)};
};

// The seconds of the six frames: 5, 23, 41, 59, 77 and 95 % of the duration.
std::vector<double> FrameTimes(double duration);
// ffprobe's format duration; 60 when it cannot be read or is not above 0.
double ProbeDuration(const std::string& path, std::chrono::milliseconds deadline);

// Classifies six frames of the video in a private folder that is removed on
// every path; the result holds the greatest score of each class. Errors: the
// folder, "could not extract any frames from video", the not-available error
// when no frame was classified and the server answered 503, else "no frames
// could be classified".
Result<Scores> ClassifyVideo(const Client& client, const std::string& videoPath, const VideoOptions& opts = {});

}  // namespace mavlet::nsfw
