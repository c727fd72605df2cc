/*
 * Turns replies of the image scoring service into Score values and writes such values out as JSON.
 * Assess hands decodeScore to the HTTP client, and ParseScore runs the same function over a body
 * it parsed itself, so both read the fields by one set of rules.
 */
#include "imagequality/client.h"

namespace mavlet::imagequality {

namespace {

const aiclient::Service kService{"/quality/score", kNotAvailableText, "decode quality response"};

Result<Score> decodeScore(const nlohmann::json& doc) {
    Score score;
    aiclient::Fields f(doc);
    f.probability("overall", score.overall)
        .number("sharpness", score.sharpness)
        .number("aesthetic", score.aesthetic)
        .number("perceptual", score.perceptual)
        .number("technical", score.technical)
        .numberMap("per_model", score.per_model)
        .texts("models_used", score.models_used)
        .text("model_family", score.model_family);
    // The chained reads are judged once here, so a failed one yields an error and not a partly
    // filled score.
    if (Status st = f.status(); !st) return st.error();
    return score;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Score& score) {
    // Insertion order is kept, so the assignments below fix the order of the keys.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["overall"] = score.overall;
    if (score.sharpness != 0) j["sharpness"] = score.sharpness;
    if (score.aesthetic != 0) j["aesthetic"] = score.aesthetic;
    if (score.perceptual != 0) j["perceptual"] = score.perceptual;
    if (score.technical != 0) j["technical"] = score.technical;
    if (score.per_model) {
        // Set before the loop so that a present but empty map is written as {} and not null.
        j["per_model"] = nlohmann::ordered_json::object();
        for (const auto& [name, value] : *score.per_model) j["per_model"][name] = value;
    } else {
        j["per_model"] = nullptr;
    }
    if (score.models_used) {
        j["models_used"] = *score.models_used;
    } else {
        j["models_used"] = nullptr;
    }
    j["model_family"] = score.model_family;
    return j;
}

Result<Score> ParseScore(const std::string& body) {
    // With exceptions off, malformed text comes back as a discarded value.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return Error("invalid JSON");
    if (!doc.is_object()) return Error("expected a JSON object");
    return decodeScore(doc);
}

Error ErrNotAvailable() { return Error(kNotAvailableText); }

// Compares the whole message, so added text around it prevents a match.
bool IsNotAvailable(const Error& err) { return err.message == kNotAvailableText; }

Client NewClient(std::string baseURL, std::string secret) {
    return {aiclient::NewHTTPClient(std::move(baseURL), std::move(secret), std::chrono::seconds(30))};
}

Result<Score> Client::Assess(const std::string& imagePath) const {
    return HTTP.Call<Score>(kService, imagePath, decodeScore);
}

}  // namespace mavlet::imagequality
