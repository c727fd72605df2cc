// The one request of the inference server's image services (faces, quality,
// content, age): POST {"path": <absolute image path>} to one endpoint, answered
// with a JSON object. The four clients share it and differ only in endpoint,
// result type and error texts.
//
//   const aiclient::Service kService{"/quality/score", kNotAvailableText, "decode quality response"};
//   return aiclient::Call<Score>(target, kService, path, decodeScore);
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

struct HTTPClient {
    // Limit of one whole request, connection and reply included.
    std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
    // When set, raising it ends a request in flight (the process shutdown).
    const std::atomic<bool>* Cancel = nullptr;
};

// Where a request goes: the server's base address ("http://127.0.0.1:<port>")
// and the per-run secret (sent as X-AI-Secret when not empty).
struct Target {
    std::string URL;
    std::string Secret;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    const std::atomic<bool>* cancel = nullptr;
};

// What differs between the services.
struct Service {
    std::string_view endpoint;      // "/face/detect"
    std::string_view notAvailable;  // the error of a 503 reply
    std::string_view decodeLabel;   // prefix of a decode error
};

// Sends the request and returns the reply's JSON object. Errors: a transport
// failure unchanged; 503 the service's notAvailable text; another status
// other than 200 "ai server returned <status>: <body>"; a body that is not a
// JSON object "<decodeLabel>: ...".
Result<nlohmann::json> PostPath(const Target& target, const Service& service, const std::string& imagePath);

// PostPath, then `decode` over the object; a decode error gets the
// service's decodeLabel in front.
template <typename T>
Result<T> Call(const Target& target, const Service& service, const std::string& imagePath,
               const std::function<Result<T>(const nlohmann::json&)>& decode) {
    auto doc = PostPath(target, service, imagePath);
    if (!doc) return doc.error();
    auto value = decode(*doc);
    if (!value) return value.error().wrap(std::string(service.decodeLabel));
    return value;
}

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
