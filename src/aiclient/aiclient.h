// The one request of the inference server's image services (faces, quality,
// content, age): POST {"path": <absolute image path>} to one endpoint, answered
// with a JSON object. The four clients each hold one HTTPClient and keep only
// their endpoint, decoding and error texts.
//
//   const aiclient::Service kService{"/quality/score", kNotAvailableText, "decode quality response"};
//   return HTTP.Call<Score>(kService, path, decodeScore);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace mavlet::aiclient {

// What differs between the services.
struct Service {
    std::string_view endpoint;      // "/face/detect"
    std::string_view notAvailable;  // the error of a 503 reply
    std::string_view decodeLabel;   // prefix of a decode error
};

// The HTTP client of the image services: where a request goes, how long it may
// take and what ends it early.
struct HTTPClient {
    // The server's base address, "http://127.0.0.1:<port>".
    std::string URL;
    // The per-run secret, sent as X-AI-Secret when not empty.
    std::string Secret;
    // Limit of one whole request, connection and reply included.
    std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
    // When set, raising it ends a request in flight (the process shutdown).
    const std::atomic<bool>* Cancel = nullptr;

    // Sends the request and returns the reply's JSON object. Errors: a
    // transport failure unchanged; 503 the service's notAvailable text;
    // another status other than 200 "ai server returned <status>: <body>"; a
    // body that is not a JSON object "<decodeLabel>: ...".
    Result<nlohmann::json> PostPath(const Service& service, const std::string& imagePath) const;

    // PostPath, then `decode` over the object; a decode error gets the
    // service's decodeLabel in front.
    template <typename T>
    Result<T> Call(const Service& service, const std::string& imagePath,
                   const std::function<Result<T>(const nlohmann::json&)>& decode) const {
        auto doc = PostPath(service, imagePath);
        if (!doc) return doc.error();
        auto value = decode(*doc);
        if (!value) return value.error().wrap(std::string(service.decodeLabel));
        return value;
    }
};

// A client of that address and secret with that request limit.
HTTPClient NewHTTPClient(std::string baseURL, std::string secret, std::chrono::milliseconds timeout);

// Typed reading of a reply object. The server is a peer, not trusted: a member
// of the wrong type or a number that is not finite fails the decode; an absent
// or null member leaves the target as it is.
class Fields {
public:
    explicit Fields(const nlohmann::json& object);

    Fields& number(const char* key, double& out);
    // Clamped to [0, 1].
    Fields& probability(const char* key, double& out);
    // Must be >= 0.
    Fields& nonNegative(const char* key, double& out);
    Fields& integer(const char* key, int64_t& out);
    Fields& text(const char* key, std::string& out);
    // A null element reads as the empty text.
    Fields& texts(const char* key, std::optional<std::vector<std::string>>& out);
    Fields& numberMap(const char* key, std::optional<std::map<std::string, double>>& out);
    // Calls `each` for every element of an array member (engaged when present).
    Fields& objects(const char* key, bool& present, const std::function<Status(const nlohmann::json&)>& each);

    // The first failure, or success.
    Status status() const { return status_; }

private:
    const nlohmann::json* member(const char* key);
    void fail(const char* key, const char* want);

    const nlohmann::json& object_;
    Status status_;
};

}  // namespace mavlet::aiclient
