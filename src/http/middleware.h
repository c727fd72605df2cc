// The generic middlewares every request passes, in the order
// useStandardChain installs them (outermost first): requestLogger,
// panicRecoverer, securityHeaders, hostCheck, corsFilter, then the token check.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/router.h"

namespace mavlet::http {

// Receives one finished line, without its line feed.
using LineSink = std::function<void(std::string_view line)>;

// After each request, one line to standard output (or `sink`):
//   2006/01/02 15:04:05 "GET http://localhost:9999/api/x HTTP/1.1" from 127.0.0.1:5000 - 200 12B in 1.5ms
// The `token` query parameter is removed from the target shown.
Middleware requestLogger(LineSink sink = {});

// The request target with every `token` query parameter removed.
std::string redactedTarget(const Request& req);

// Catches any exception from below: the message goes to standard error (or
// `sink`); the reply is 500 {"error":"internal server error"} in the
// plain-text error form when nothing was sent yet, else the connection is
// cut. The server goes on serving.
Middleware panicRecoverer(LineSink sink = {});

// Sets X-Content-Type-Options, X-Frame-Options, Referrer-Policy and
// Permissions-Policy on every reply, replacing earlier values.
Middleware securityHeaders();
// The same four headers on one reply (the server's own replies to requests
// it could not read use it too).
void setSecurityHeaders(Headers& h);

// The Content-Security-Policy of the web UI's pages: scripts only from the
// server itself (no inline script, no eval, no javascript: link), no
// plugins, no <base> that moves them, no framing. `scriptHash` (the base64
// SHA-256 of an inline script the page carries) allows that one script too.
void setPagePolicy(Headers& h, std::string_view scriptHash = {});

// Serves only requests whose Host is localhost, 127.0.0.1 or [::1] (any
// port); any other answers 403 "forbidden host". Keeps pages of other
// origins (DNS rebinding) away from the local API.
Middleware hostCheck();
bool isLocalHost(std::string_view hostHeader);

// Refuses requests from pages of other origins with 403 "forbidden origin":
// every request under /api/ (GET included: some reads start downloads or
// send requests out) and every write elsewhere whose Origin is not one of
// the server's own ("http://localhost:<port>", "http://127.0.0.1:<port>",
// "http://[::1]:<port>"), or whose Sec-Fetch-Site is "cross-site" or
// "same-site". A page on another local port is same-site, so the browser
// sends the Lax cookie along; this check is what keeps it out. Requests
// without those headers (API clients, curl, media players) pass, and so do
// preflights (OPTIONS), which the CORS filter answers. `port` gives the port
// served, read per request.
Middleware originCheck(std::function<int()> port);
bool isOwnOrigin(std::string_view origin, int port);

struct CorsOptions {
    std::vector<std::string> allowedOrigins;
    std::vector<std::string> allowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    std::vector<std::string> allowedHeaders = {"Content-Type", "Authorization"};
    bool allowCredentials = true;
};

// Origins "http://localhost:<port>" and "http://127.0.0.1:<port>" with the
// default methods and headers, credentials allowed.
CorsOptions localCorsOptions(int port);

// Answers preflights itself (200, empty body; the allow headers only when
// origin, method and headers are all allowed) and marks other requests from
// an allowed origin; never refuses a request, the browser enforces.
Middleware corsFilter(CorsOptions options);

// Installs the whole chain on a root router, outermost first: request
// logger, panic recoverer, security headers, Host check, origin check and
// CORS filter for `corsPort`, then `tokenCheck` when one is given. Call
// before adding routes.
void useStandardChain(Router& root, int corsPort, Middleware tokenCheck = {});

}  // namespace mavlet::http
