#include "aiclient/aiclient.h"

#include "platform/http_client.h"
#include "platform/text.h"

namespace mavlet::aiclient {

namespace {

// A reply larger than this is no result of ours; reading stops there.
constexpr size_t kMaxReplyBytes = 16u << 20;

}  // namespace

HTTPClient NewHTTPClient(std::string baseURL, std::string secret, std::chrono::milliseconds timeout) {
    HTTPClient client;
    client.URL = std::move(baseURL);
    client.Secret = std::move(secret);
    client.Timeout = timeout;
    return client;
}

Result<nlohmann::json> HTTPClient::PostPath(const Service& service, const std::string& imagePath) const {
    // Paths are file names, not necessarily valid UTF-8; replace rather than throw.
    const nlohmann::json request = {{"path", imagePath}};
    platform::HttpRequest req;
    req.method = "POST";
    req.url = URL + std::string(service.endpoint);
    req.headers = {{"Content-Type", "application/json"}};
    if (!Secret.empty()) req.headers.emplace_back("X-AI-Secret", Secret);
    req.body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.timeout = Timeout;
    req.cancel = Cancel;
    req.maxReplyBytes = kMaxReplyBytes;
    // The inference server is local: no proxy, never redirected elsewhere.
    req.useProxy = false;
    req.maxRedirects = 0;
    auto reply = platform::SendHttp(platform::purpose::Inference, req);
    if (!reply) return reply.error();
    if (reply->status == 503) return Error(std::string(service.notAvailable));
    if (reply->status != 200) {
        return Error(strprintf("ai server returned %d: %s", reply->status, reply->body.c_str()));
    }
    auto doc = nlohmann::json::parse(reply->body, nullptr, false);
    const std::string label(service.decodeLabel);
    if (doc.is_discarded()) return Error("invalid JSON").wrap(label);
    if (!doc.is_object()) return Error("expected a JSON object").wrap(label);
    return doc;
}

}  // namespace mavlet::aiclient
