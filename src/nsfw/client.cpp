/*
 * Sends a picture to the classify endpoint through aiclient, which gets decodeScores to turn the
 * JSON reply into Scores. The text in kService is also what IsNotAvailable looks for, so both use
 * the same constant.
 */
#include "nsfw/nsfw.h"

namespace mavlet::nsfw {

namespace {

const aiclient::Service kService{"/nsfw/classify", kNotAvailableText, "decode nsfw response"};

Result<Scores> decodeScores(const nlohmann::json& doc) {
    Scores s;
    std::optional<std::vector<std::string>> models;
    aiclient::Fields f(doc);
    f.probability("neutral", s.neutral)
        .probability("drawing", s.drawing)
        .probability("suggestive", s.suggestive)
        .probability("explicit", s.explicit_)
        .probability("hentai", s.hentai)
        .text("model_name", s.model_name)
        .text("model_family", s.model_family)
        .texts("models_used", models)
        .number("agreement", s.agreement);
    // The chain of reads is checked once here; on an error the partly filled Scores is dropped.
    if (Status st = f.status(); !st) return st.error();
    if (models) s.models_used = std::move(*models);
    return s;
}

}  // namespace

// The whole message must match, so an error wrapped with a prefix is no longer recognised.
bool IsNotAvailable(const Error& err) { return err.message == kNotAvailableText; }

Client NewClient(std::string baseURL, std::string secret) {
    return {aiclient::NewHTTPClient(std::move(baseURL), std::move(secret), std::chrono::seconds(30))};
}

Result<Scores> Client::ClassifyImage(const std::string& imagePath) const {
    return HTTP.Call<Scores>(kService, imagePath, decodeScores);
}

}  // namespace mavlet::nsfw
