// Outgoing HTTP requests (libcurl): peers on this machine (the inference
// server, Ollama) and the few internet addresses the system calls. Every
// exchange, each followed redirect included, is written into the network log
// (netaudit) with the purpose of the request, so no connection goes unseen.
//
//   platform::HttpRequest req;
//   req.url = base + "/api/version";
//   auto reply = platform::SendHttp(platform::purpose::OllamaCheck, req);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace mavlet::platform {

// Why a request is sent: the label shown in the network log and the time
// limit such requests get unless the request sets its own (0 = none).
struct Purpose {
    std::string_view label;
    std::chrono::milliseconds timeout;
};

namespace purpose {
using namespace std::chrono_literals;
inline constexpr Purpose ModelDownload{"ai-model-download", 0ms};
inline constexpr Purpose OllamaCheck{"ollama-check", 3s};
inline constexpr Purpose UpdateCheck{"update-check", 10s};
inline constexpr Purpose UpdateDownload{"update-download", 300s};
inline constexpr Purpose Feedback{"feedback", 15s};
// The local peers: the inference server and Ollama's analysis calls.
inline constexpr Purpose Inference{"inference", 30s};
inline constexpr Purpose Ollama{"ollama", 120s};
}  // namespace purpose

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    // Of the final reply; names lower-cased, in the order received.
    HttpHeaders headers;
    std::string body;  // empty when a body sink took it

    // The first value of a header (name in any case); empty when absent.
    std::string header(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // The limit of the whole exchange, redirects included; unset takes the
    // purpose's limit, 0 means none.
    std::optional<std::chrono::milliseconds> timeout;
    // Loopback peers must never be reached through a proxy of the environment.
    bool useProxy = false;
    size_t maxReplyBytes = 64u << 20;  // ignored while a body sink takes the body
    // Redirects are followed by hand so each hop is recorded; 0 returns the
    // redirect reply itself.
    int maxRedirects = 10;
    // Called once the final reply's status and headers are in, before its
    // body; false cancels the request.
    std::function<bool(const HttpReply& head)> onHead;
    // When set, receives the final reply's body in pieces instead of
    // HttpReply::body (downloads); false cancels the request.
    std::function<bool(std::string_view chunk)> bodySink;
    // Set to true from any thread to end the request, also while no byte
    // flows; the error then reads "...: cancelled".
    const std::atomic<bool>* cancel = nullptr;
    // A reply that delivers no byte for this long fails as a read error
    // (0 = no such limit); a download without an overall limit needs one.
    std::chrono::seconds stallTimeout{0};
};

// Sends one request, following redirects (at most maxRedirects, http and https
// only; 303, and 301/302 after a POST, continue as GET without body). The
// error is for no usable reply (refused, timed out, cancelled, too large, too
// many redirects), written 'Post "<url>": <cause>'; an HTTP error status is a reply. The purpose is required:
// an empty label is refused before anything is sent.
Result<HttpReply> SendHttp(const Purpose& purpose, const HttpRequest& request);

}  // namespace mavlet::platform
