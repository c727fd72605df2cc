// Outgoing HTTP requests (libcurl): peers on this machine (the inference
// server, Ollama) and the few internet addresses the system calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace mavlet::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30000};
    // Loopback peers must never be reached through a proxy of the environment.
    bool useProxy = false;
    size_t maxReplyBytes = 64u << 20;
};

struct HttpReply {
    int status = 0;
    std::string body;
};

// Sends one request; the error is for no reply at all (refused, timed out,
// too large), an HTTP error status is a reply.
Result<HttpReply> SendHttp(const HttpRequest& request);

}  // namespace mavlet::platform
