// Client of the age-estimation service of the local AI inference server: one
// POST /age/estimate per picture, answered with a numeric estimate. Only
// numbers are kept: no category (such as minor or adult) is ever derived.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "aiclient/aiclient.h"
#include "platform/result.h"

namespace mavlet::ageestim {

// The warning an estimate carries when the server sent none.
inline constexpr const char* kDefaultWarning =
    "Age estimation has large error margins and must not be used for any decision affecting a real person.";

struct Estimate {
    double point = 0;        // years, finite and >= 0
    double uncertainty = 0;  // plus or minus years (one standard deviation), finite and >= 0
    std::string model;
    std::string warning;

    // "≈34 ± 6 years".
    std::string FormatDisplay() const;
    // 15 years or more.
    bool IsHighUncertainty() const;
};

// Keys point, uncertainty, model, warning.
nlohmann::ordered_json ToJSON(const Estimate& estimate);

inline constexpr const char* kNotAvailableText = "age estimation model not available on AI server";
bool IsNotAvailable(const Error& err);

struct Client {
    aiclient::HTTPClient HTTP;  // address, secret, limit and cancel flag

    // imagePath: the whole media file the face was found in.
    Result<Estimate> EstimateFace(const std::string& imagePath) const;
};

// A client with the callers' 30-second limit.
Client NewClient(std::string baseURL, std::string secret);

}  // namespace mavlet::ageestim
