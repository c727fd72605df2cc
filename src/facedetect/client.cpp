/*
 * Asks the face-detection service about one picture and converts between its JSON and the result
 * types. Detect hands the request to the shared HTTP client together with the decoder, which reads
 * the top-level fields and each box and returns the first-class result or an error. ToJSON writes
 * a result back out, keeping a missing list apart from an empty one.
 */
#include "facedetect/client.h"

namespace mavlet::facedetect {

namespace {

// Carries the same text that IsNotAvailable compares with, so both must keep using the one
// constant.
const aiclient::Service kService{"/face/detect", kNotAvailableText, "decode face-detect response"};

Status decodeBox(const nlohmann::json& doc, Box& box) {
    aiclient::Fields f(doc);
    f.integer("x", box.x)
        .integer("y", box.y)
        .integer("width", box.width)
        .integer("height", box.height)
        .probability("confidence", box.confidence)
        .text("source", box.source);
    return f.status();
}

mavlet::Result<Result> decodeResult(const nlohmann::json& doc) {
    Result result;
    std::vector<Box> faces;
    bool hasFaces = false;
    aiclient::Fields f(doc);
    f.objects("faces", hasFaces,
              [&](const nlohmann::json& e) {
                  Box box;
                  Status st = decodeBox(e, box);
                  faces.push_back(std::move(box));
                  return st;
              })
        .integer("image_width", result.image_width)
        .integer("image_height", result.image_height)
        .texts("models_used", result.models_used)
        .integer("raw_count", result.raw_count)
        .integer("merged_count", result.merged_count);
    if (Status st = f.status(); !st) return st.error();
    // The list is set only when the answer had one: an empty array stays an empty list, while a
    // missing one leaves the optional unset.
    if (hasFaces) result.faces = std::move(faces);
    return result;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Result& result) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (result.faces) {
        j["faces"] = nlohmann::ordered_json::array();
        for (const auto& b : *result.faces) {
            nlohmann::ordered_json box;
            // ordered_json keeps insertion order, so the order of these assignments is the key
            // order in the output.
            box["x"] = b.x;
            box["y"] = b.y;
            box["width"] = b.width;
            box["height"] = b.height;
            box["confidence"] = b.confidence;
            box["source"] = b.source;
            j["faces"].push_back(std::move(box));
        }
    } else {
        j["faces"] = nullptr;
    }
    j["image_width"] = result.image_width;
    j["image_height"] = result.image_height;
    // A default-constructed value is JSON null, which stands for a missing list here as for the
    // faces.
    j["models_used"] = result.models_used ? nlohmann::ordered_json(*result.models_used) : nlohmann::ordered_json();
    j["raw_count"] = result.raw_count;
    j["merged_count"] = result.merged_count;
    return j;
}

// Compares the whole message, so an error with any text put before or after it no longer matches.
bool IsNotAvailable(const Error& err) { return err.message == kNotAvailableText; }

Client NewClient(std::string baseURL, std::string secret) {
    return {aiclient::NewHTTPClient(std::move(baseURL), std::move(secret), std::chrono::seconds(60))};
}

mavlet::Result<Result> Client::Detect(const std::string& imagePath) const {
    return HTTP.Call<Result>(kService, imagePath, decodeResult);
}

}  // namespace mavlet::facedetect
