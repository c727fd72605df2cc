/*
 * Asks the inference server for an age estimate of one picture and turns the JSON answer into an
 * Estimate. NewClient builds the HTTP client, and EstimateFace hands its Call the service
 * description and decodeEstimate as the decoder.
 */
#include "ageestim/client.h"

#include "platform/text.h"

namespace mavlet::ageestim {

namespace {

const aiclient::Service kService{"/age/estimate", kNotAvailableText, "decode age response"};

Result<Estimate> decodeEstimate(const nlohmann::json& doc) {
    Estimate e;
    aiclient::Fields f(doc);
    f.nonNegative("point", e.point)
        .nonNegative("uncertainty", e.uncertainty)
        .text("model", e.model)
        .text("warning", e.warning);
    // The chained reads above are checked once here, so a partly filled estimate is never
    // returned.
    if (Status st = f.status(); !st) return st.error();
    if (e.warning.empty()) e.warning = kDefaultWarning;
    return e;
}

}  // namespace

std::string Estimate::FormatDisplay() const {
    return strprintf("\xE2\x89\x88%.0f \xC2\xB1 %.0f years", point, uncertainty);
}

bool Estimate::IsHighUncertainty() const { return uncertainty >= 15; }

nlohmann::ordered_json ToJSON(const Estimate& estimate) {
    nlohmann::ordered_json j;
    j["point"] = estimate.point;
    j["uncertainty"] = estimate.uncertainty;
    j["model"] = estimate.model;
    j["warning"] = estimate.warning;
    return j;
}

// Compares the whole message, so an error that was wrapped with a prefix on the way no longer
// matches.
bool IsNotAvailable(const Error& err) { return err.message == kNotAvailableText; }

Client NewClient(std::string baseURL, std::string secret) {
    return {aiclient::NewHTTPClient(std::move(baseURL), std::move(secret), std::chrono::seconds(30))};
}

Result<Estimate> Client::EstimateFace(const std::string& imagePath) const {
    return HTTP.Call<Estimate>(kService, imagePath, decodeEstimate);
}

}  // namespace mavlet::ageestim
