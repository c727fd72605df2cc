// Client of the face-detection service of the local AI inference server: one
// POST /face/detect per picture, answered with the boxes of its faces.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aiclient/aiclient.h"
#include "platform/result.h"

namespace mavlet::facedetect {

// One face, in pixels of the analysed image.
struct Box {
    int64_t x = 0, y = 0, width = 0, height = 0;
    double confidence = 0;  // clamped to [0, 1]
    std::string source;     // the detector that found it
};

struct Result {
    // Absent (written as null) when the server left them out.
    std::optional<std::vector<Box>> faces;
    int64_t image_width = 0, image_height = 0;
    std::optional<std::vector<std::string>> models_used;
    int64_t raw_count = 0;     // detections before merging
    int64_t merged_count = 0;  // faces after merging overlapping detections
};

// Keys faces, image_width, image_height, models_used, raw_count, merged_count.
nlohmann::ordered_json ToJSON(const Result& result);

inline constexpr const char* kNotAvailableText = "face detection not available on AI server";
bool IsNotAvailable(const Error& err);

struct Client {
    aiclient::HTTPClient HTTP;  // address, secret, limit and cancel flag

    mavlet::Result<Result> Detect(const std::string& imagePath) const;
};

// A client with the callers' 60-second limit.
Client NewClient(std::string baseURL, std::string secret);

}  // namespace mavlet::facedetect
