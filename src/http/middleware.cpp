/*
 * Builds the handler wrappers a request passes on its way to a route, and the checks behind them.
 * Each factory returns a function that takes the next handler and returns a new one, which either
 * calls next or answers and stops there. The host and origin checks answer 403 before next runs
 * and the CORS filter answers preflights, while the logger acts once next has returned and the
 * recoverer when it throws. useStandardChain fixes the nesting, which the stages depend on.
 * Settings are captured when a wrapper is built, not kept in globals.
 */
#include "http/middleware.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "http/internal.h"

namespace mavlet::http {

namespace {

// The cast matters, as tolower is undefined for negative char values other than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "content-type" -> "Content-Type".
std::string canonicalHeaderName(std::string_view s) {
    std::string out(s);
    bool startOfWord = true;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(startOfWord ? std::toupper(u) : std::tolower(u));
        startOfWord = c == '-';
    }
    return out;
}

// Writes one whole line with a single system call, so lines of concurrent
// requests never interleave.
void writeLine(int fd, std::string_view line) {
    std::string text(line);
    text += '\n';
    const char* p = text.data();
    size_t left = text.size();
    // write may accept only part of the line, so the loop sends the rest. On failure the remainder
    // is dropped and the caller is not told.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the struct given to it, where localtime would share one buffer between
    // threads.
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

// True for an empty text too, so isLocalHost accepts "localhost:" with no port after the colon.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at commas and blanks and drops empty items: "content-type,, x-id" gives "Content-Type"
// and "X-Id". The canonical spelling lets corsFilter compare names by plain equality.
std::vector<std::string> headerList(std::string_view s) {
    std::vector<std::string> out;
    std::string current;
    for (char c : s) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!current.empty()) out.push_back(canonicalHeaderName(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(canonicalHeaderName(current));
    return out;
}

}  // namespace

std::string redactedTarget(const Request& req) {
    std::string out = req.rawPath();
    std::string_view raw = req.rawQuery();
    std::string kept;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t amp = raw.find('&', start);
        std::string_view pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::string_view name = pair.substr(0, pair.find('='));
        // The name is compared after decoding, so "%74oken=x" is dropped as well, while kept pairs
        // stay in their raw form. "a=1&token=x&b=2" ends up as "?a=1&b=2".
        if (!pair.empty() && decodeQueryComponent(name) != "token") {
            if (!kept.empty()) kept += '&';
            kept += pair;
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // When no pair is left, the question mark goes too.
    if (!kept.empty()) out += "?" + kept;
    return out;
}

// The line is built after next returns, when status, byte count and duration are known. If next
// throws, no line is written, so panicRecoverer has to sit inside this wrapper.
Middleware requestLogger(LineSink sink) {
    if (!sink) sink = [](std::string_view line) { writeLine(STDOUT_FILENO, line); };
    return [sink](Handler next) -> Handler {
        return [sink, next](Request& req, ResponseWriter& w) {
            // steady_clock keeps the duration right even if the system time is changed meanwhile.
            auto started = std::chrono::steady_clock::now();
            next(req, w);
            auto elapsed = std::chrono::steady_clock::now() - started;
            char status[8];
            std::snprintf(status, sizeof status, "%03d", w.status());
            std::string line =
                localTimestamp() + " \"" + req.method() + " http://" + req.host() + redactedTarget(req) + " " +
                req.protocol() + "\" from " + req.remoteAddr() + " - " + status + " " +
                std::to_string(w.bytesWritten()) + "B in " +
                detail::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
            sink(line);
        };
    };
}

Middleware panicRecoverer(LineSink sink) {
    if (!sink) sink = [](std::string_view line) { writeLine(STDERR_FILENO, line); };
    return [sink](Handler next) -> Handler {
        return [sink, next](Request& req, ResponseWriter& w) {
            std::string what;
            try {
                next(req, w);
                return;
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
                what = "unknown exception";
            }
            sink("panic: " + what + " (" + req.method() + " " + req.path() + ")");
            // Once the headers are out the status can no longer become 500, so cutting the
            // connection is what shows the client that the reply is incomplete.
            if (w.headersSent()) {
                w.abort();
            } else {
                w.error(500, R"({"error":"internal server error"})");
            }
        };
    };
}

void setSecurityHeaders(Headers& h) {
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

// An empty scriptHash leaves 'self' as the sole script source. Otherwise pass the bare base64
// text; the sha256- prefix and the quotes are added here.
void setPagePolicy(Headers& h, std::string_view scriptHash) {
    std::string scripts = "script-src 'self'";
    if (!scriptHash.empty()) scripts += " 'sha256-" + std::string(scriptHash) + "'";
    h.set("Content-Security-Policy", scripts + "; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
}

Middleware securityHeaders() {
    return [](Handler next) -> Handler {
        return [next](Request& req, ResponseWriter& w) {
            // Set before next runs, because the reply may already be on its way when it returns.
            // Handlers further in can still replace the values.
            setSecurityHeaders(w.headers());
            next(req, w);
        };
    };
}

// Lowers the header, then splits it into name and port. The bracketed form is handled first
// because an IPv6 address contains colons itself: "[::1]:80" splits into "[::1]" and ":80". The
// name must match exactly, so "localhost.example", an empty header and a bare "::1" all fail.
bool isLocalHost(std::string_view hostHeader) {
    std::string host = lower(hostHeader);
    std::string_view view = host;
    std::string_view name;
    std::string_view rest;
    if (!view.empty() && view.front() == '[') {
        size_t close = view.find(']');
        if (close == std::string_view::npos) return false;
        name = view.substr(0, close + 1);
        rest = view.substr(close + 1);
    } else {
        size_t colon = view.find(':');
        name = view.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : view.substr(colon);
    }
    // Whatever follows the name must be a colon and digits, so "[::1]x" is refused.
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return false;
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

Middleware hostCheck() {
    return [](Handler next) -> Handler {
        return [next](Request& req, ResponseWriter& w) {
            if (!isLocalHost(req.host())) {
                w.error(403, "forbidden host");
                return;
            }
            next(req, w);
        };
    };
}

// Compares scheme, host and port as one string, so an https origin, another port or the origin
// "null" fails.
bool isOwnOrigin(std::string_view origin, int port) {
    const std::string o = lower(origin);
    const std::string suffix = ":" + std::to_string(port);
    for (const char* host : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
        if (o == host + suffix) return true;
    }
    return false;
}

namespace {

// Every API request, reads included (some of them start work or send
// requests out), and every write elsewhere. Preflights are the CORS
// filter's to answer.
bool originChecked(const Request& req) {
    const std::string& method = req.method();
    if (method == "OPTIONS") return false;
    // GET /api/x and POST /index.html are checked, GET /index.html is not. compare copes with
    // paths shorter than five characters.
    return req.path().compare(0, 5, "/api/") == 0 || (method != "GET" && method != "HEAD");
}

bool fromForeignPage(const Request& req, int port) {
    // Sec-Fetch-Site comes first because a browser can send it where it sends no Origin, as with a
    // plain GET. Its other values, or its absence, leave the decision to Origin. An Origin that is
    // present but empty counts as foreign.
    const std::string fetchSite = lower(req.header("Sec-Fetch-Site"));
    if (fetchSite == "cross-site" || fetchSite == "same-site") return true;
    return req.headers().has("Origin") && !isOwnOrigin(req.header("Origin"), port);
}

}  // namespace

Middleware originCheck(std::function<int()> port) {
    return [port](Handler next) -> Handler {
        return [port, next](Request& req, ResponseWriter& w) {
            // port is called only for requests that originChecked selects.
            if (originChecked(req) && fromForeignPage(req, port())) {
                w.error(403, "forbidden origin");
                return;
            }
            next(req, w);
        };
    };
}

CorsOptions localCorsOptions(int port) {
    CorsOptions options;
    options.allowedOrigins = {"http://localhost:" + std::to_string(port), "http://127.0.0.1:" + std::to_string(port)};
    return options;
}

Middleware corsFilter(CorsOptions options) {
    // The lambdas below share one options object, so copying the handlers does not copy the lists.
    // Each list is brought to one spelling here, which lets the later lookups use plain equality.
    auto opts = std::make_shared<CorsOptions>(std::move(options));
    for (auto& origin : opts->allowedOrigins) origin = lower(origin);
    for (auto& method : opts->allowedMethods) method = upper(method);
    for (auto& header : opts->allowedHeaders) header = canonicalHeaderName(header);
    // Accepted as a requested header even when the configured list is empty.
    opts->allowedHeaders.emplace_back("Origin");

    auto originAllowed = [opts](const std::string& origin) {
        std::string o = lower(origin);
        return std::find(opts->allowedOrigins.begin(), opts->allowedOrigins.end(), o) != opts->allowedOrigins.end();
    };
    auto methodAllowed = [opts](const std::string& method) {
        // An empty list refuses every method, OPTIONS included; with a filled list OPTIONS passes
        // even if it is not named.
        if (opts->allowedMethods.empty()) return false;
        std::string m = upper(method);
        return m == "OPTIONS" ||
               std::find(opts->allowedMethods.begin(), opts->allowedMethods.end(), m) != opts->allowedMethods.end();
    };
    // True for an empty list, so a preflight that asks for no headers passes. The names must
    // already be canonical, as headerList returns them.
    auto headersAllowed = [opts](const std::vector<std::string>& requested) {
        return std::all_of(requested.begin(), requested.end(), [&](const std::string& h) {
            return std::find(opts->allowedHeaders.begin(), opts->allowedHeaders.end(), h) != opts->allowedHeaders.end();
        });
    };

    return [=](Handler next) -> Handler {
        return [=](Request& req, ResponseWriter& w) {
            Headers& h = w.headers();
            std::string origin = req.header("Origin");
            std::string requestedMethod = req.header("Access-Control-Request-Method");
            // OPTIONS without Access-Control-Request-Method is not a preflight and goes on to
            // next.
            if (req.method() == "OPTIONS" && !requestedMethod.empty()) {
                // Added even when the preflight is refused, since the answer depends on these
                // request headers and a cache must not reuse it for another origin. add keeps Vary
                // values set earlier.
                h.add("Vary", "Origin");
                h.add("Vary", "Access-Control-Request-Method");
                h.add("Vary", "Access-Control-Request-Headers");
                std::vector<std::string> requested = headerList(req.header("Access-Control-Request-Headers"));
                if (!origin.empty() && originAllowed(origin) && methodAllowed(requestedMethod) &&
                    headersAllowed(requested)) {
                    // Names the single origin rather than a wildcard, which browsers reject for
                    // requests with credentials.
                    h.set("Access-Control-Allow-Origin", origin);
                    h.set("Access-Control-Allow-Methods", upper(requestedMethod));
                    if (!requested.empty()) {
                        std::string joined;
                        for (const auto& r : requested) joined += (joined.empty() ? "" : ", ") + r;
                        h.set("Access-Control-Allow-Headers", joined);
                    }
                    if (opts->allowCredentials) h.set("Access-Control-Allow-Credentials", "true");
                }
                w.writeStatus(200);
                return;
            }
            h.add("Vary", "Origin");
            if (!origin.empty() && originAllowed(origin) && methodAllowed(req.method())) {
                h.set("Access-Control-Allow-Origin", origin);
                if (opts->allowCredentials) h.set("Access-Control-Allow-Credentials", "true");
            }
            next(req, w);
        };
    };
}

// The logger sits outside the recoverer, so it also records requests whose handler threw. Security
// headers are set before the checks that may answer 403. The CORS filter comes before the token
// check because browsers send preflights without credentials, which a token check could refuse.
void useStandardChain(Router& root, int corsPort, Middleware tokenCheck) {
    root.use(requestLogger());
    root.use(panicRecoverer());
    root.use(securityHeaders());
    root.use(hostCheck());
    root.use(originCheck([corsPort] { return corsPort; }));
    root.use(corsFilter(localCorsOptions(corsPort)));
    // An empty Middleware is left out, as calling it would throw.
    if (tokenCheck) root.use(std::move(tokenCheck));
}

}  // namespace mavlet::http
