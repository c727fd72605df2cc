/*
 * Sends one HTTP request through libcurl and follows its redirects by hand, with a new Hop for
 * each URL. SendHttp runs the loop, perform sets up a curl handle for the hop, and transfer drives
 * it. Meanwhile curl's callbacks store the headers, the body and the reason for any abort in the
 * Hop. SendHttp then reads those flags to choose between an error, the finished reply and the next
 * URL. Each hop is logged once, with its status or with 0 when no reply came, and one deadline
 * spans them all.
 */
#include "platform/http_client.h"

#include <cctype>
#include <cerrno>
#include <curl/curl.h>
#include <mutex>

#include "netaudit/netaudit.h"
#include "platform/text.h"

namespace mavlet::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Other 3xx codes, such as 304, go back to the caller as ordinary replies.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry credentials stay with the host they were meant for.
bool isCredentialHeader(const std::string& name) {
    // Header names are case-insensitive, so they are compared in lower case.
    const std::string n = toLower(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "x-ai-secret";
}

std::string trimText(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// One exchange with one URL: what the callbacks learn while curl runs.
struct Hop {
    CURL* curl = nullptr;
    const Purpose* purpose = nullptr;
    const HttpRequest* request = nullptr;
    std::string method;
    std::string url;
    bool mayFollow = false;  // a redirect reply here is followed, not returned

    HttpReply reply;
    // Set once the final header block is complete. It keeps the log to one entry per hop and also
    // tells headerLine that later lines are trailers.
    bool logged = false;
    bool redirect = false;  // the reply is a redirect that will be followed
    bool cancelled = false;
    bool overflow = false;
    bool stalled = false;  // no byte came for the request's stall limit
    curl_off_t received = 0;
    // The clock starts with the hop, so time spent connecting or waiting for the first byte counts
    // towards the stall limit.
    Clock::time_point lastByte = Clock::now();

    void log(int status) {
        if (logged) return;
        logged = true;
        netaudit::Log(method, netaudit::RedactedURL(url), netaudit::HostOf(url), std::string(purpose->label), status);
    }

    // The end of a header block: 1xx blocks are provisional, the first other
    // block is the reply, recorded the moment it is complete.
    bool endOfHeaders() {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) {  // 1xx, or a proxy's CONNECT answer
            reply.headers.clear();
            return true;
        }
        reply.status = static_cast<int>(code);
        // Logged before onHead runs, so a reply the caller turns down there is still recorded with
        // its real status.
        log(reply.status);
        // With no redirects allowed, or without a Location header, a 302 is treated as the final
        // reply. onHead is not called for a redirect that will be followed.
        redirect = mayFollow && isRedirectStatus(reply.status) && !reply.header("location").empty();
        if (!redirect && request->onHead && !request->onHead(reply)) {
            cancelled = true;
            return false;
        }
        return true;
    }

    bool headerLine(std::string_view line) {
        if (logged) return true;  // trailers
        // A status line opens a new block, so headers from an earlier provisional block are not
        // mixed into this one.
        if (startsWith(line, "HTTP/")) {
            reply.headers.clear();
            return true;
        }
        if (line == "\r\n" || line == "\n") return endOfHeaders();
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            reply.headers.emplace_back(toLower(trimText(line.substr(0, colon))), trimText(line.substr(colon + 1)));
        }
        return true;
    }

    bool bodyChunk(std::string_view chunk) {
        if (redirect) return true;  // a redirect's own body is of no use
        // With a sink, reply.body stays empty and maxReplyBytes does not apply.
        if (request->bodySink) {
            if (!request->bodySink(chunk)) {
                cancelled = true;
                return false;
            }
            return true;
        }
        // Checked before appending, so the stored body never exceeds the limit: with a limit of 10
        // and 8 bytes held, a chunk of 2 fits and one of 3 ends the transfer.
        if (reply.body.size() + chunk.size() > request->maxReplyBytes) {
            overflow = true;
            return false;
        }
        reply.body.append(chunk);
        return true;
    }
};

// A non-zero return makes curl abort the transfer. The flag set beforehand tells SendHttp why,
// since curl's code is the same for both cases.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->request->cancel && hop->request->cancel->load()) {
        hop->cancelled = true;
        return 1;
    }
    const auto now = Clock::now();
    // Only a change in the number of bytes received restarts the stall clock.
    if (received != hop->received) {
        hop->received = received;
        hop->lastByte = now;
    } else if (hop->request->stallTimeout.count() > 0 && now - hop->lastByte > hop->request->stallTimeout) {
        hop->stalled = true;
        return 1;
    }
    return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    // Returning a count other than the one offered is how a callback tells curl to stop.
    return static_cast<Hop*>(user)->headerLine(std::string_view(data, n)) ? n : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    return static_cast<Hop*>(user)->bodyChunk(std::string_view(data, n)) ? n : 0;
}

struct HopOutcome {
    CURLcode rc = CURLE_OK;
    std::string error;
    std::string redirectURL;
};

// How often a transfer with a cancel flag looks at it while nothing moves.
constexpr int kCancelPollMs = 100;

// Runs the hop's transfer. One with a cancel flag runs on a multi handle that
// looks at the flag every kCancelPollMs, so a raised flag ends even a request
// waiting on a silent peer at once; curl_easy_perform would look only about
// once a second.
CURLcode transfer(Hop& hop) {
    const std::atomic<bool>* cancel = hop.request->cancel;
    CURLM* multi = cancel ? curl_multi_init() : nullptr;
    // This also serves when the multi handle cannot be made; the cancel flag is then still seen by
    // onProgress.
    if (!multi) return curl_easy_perform(hop.curl);
    curl_multi_add_handle(multi, hop.curl);
    CURLcode rc = CURLE_OK;
    for (int running = 1;;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (!running) {
            int left = 0;
            // The transfer's own result comes only through this message; curl_multi_perform's
            // return value speaks for the multi handle alone.
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
            }
            break;
        }
        if (cancel->load()) {
            hop.cancelled = true;
            // The same code curl gives when onProgress stops a transfer, so both ways of
            // cancelling look alike to the caller.
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // The wait ends sooner when a socket becomes ready, so the interval delays only the look
        // at the flag, not the data.
        curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr);
    }
    // The easy handle is detached before the multi handle goes, and stays valid: perform still
    // reads the redirect address from it.
    curl_multi_remove_handle(multi, hop.curl);
    curl_multi_cleanup(multi);
    return rc;
}

HopOutcome perform(Hop& hop, const HttpHeaders& headers, const std::string& body, long timeoutMs) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        hop.log(0);
        return {CURLE_FAILED_INIT, "cannot start an HTTP request", ""};
    }
    hop.curl = curl;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // An empty value removes the "Expect: 100-continue" curl may add by itself, which would hold
    // back a body while waiting for a provisional reply.
    list = curl_slist_append(list, "Expect:");

    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    // NOBODY also tells curl that no body follows; with "HEAD" merely set as a custom method it
    // would wait for one.
    if (hop.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    // A POST or PUT without a body still goes through here, so it is sent with a length of zero.
    // curl does not copy POSTFIELDS, so `body` must live until the transfer ends.
    if (!body.empty() || hop.method == "POST" || hop.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // curl takes 0 as no time limit, which is what SendHttp passes when the limit is zero.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps curl from using signals for its timeouts, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // "*" matches every host, so proxies named in the environment are passed over as well.
    if (!hop.request->useProxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Redirects are followed by hand, so each hop is recorded and checked.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // A download takes its body in pieces of up to 64 KiB: fewer, larger writes.
    if (hop.request->bodySink) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
    if (hop.request->cancel || hop.request->stallTimeout.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
        // curl calls the progress function only when NOPROGRESS is off.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    HopOutcome out;
    out.rc = transfer(hop);
    // curl may leave the buffer empty on failure; the general text for the code is used then.
    if (out.rc != CURLE_OK) out.error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(out.rc);
    char* location = nullptr;
    // curl gives the address in absolute form even if Location was relative. The text belongs to
    // the handle, so it is copied before the cleanup.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.redirectURL = location;
    hop.log(0);  // no reply came
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    hop.curl = nullptr;
    return out;
}

bool isHTTPURL(const std::string& url) {
    const std::string lower = toLower(url);
    return startsWith(lower, "http://") || startsWith(lower, "https://");
}

// 303 turns every method but HEAD into GET; 301 and 302 turn a POST into GET.
bool becomesGet(int status, const std::string& method) {
    if (status == 303) return method != "HEAD" && method != "GET";
    // 307 and 308 end up false here, so the method and body are sent again unchanged.
    return (status == 301 || status == 302) && method == "POST";
}

// "Get", "Post": errors read like 'Post "http://...": connection refused'.
std::string methodTitle(const std::string& method) {
    std::string out = toLower(method);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
    const std::string wanted = toLower(name);
    for (const auto& [n, v] : headers) {
        if (n == wanted) return v;
    }
    return "";
}

Result<HttpReply> SendHttp(const Purpose& purpose, const HttpRequest& request) {
    const std::string what = methodTitle(request.method) + " " + quoteText(netaudit::RedactedURL(request.url));
    if (purpose.label.empty()) return Error(what + ": request without a purpose");
    static std::once_flag once;
    // libcurl's global set-up must be done before the handles are used, and call_once keeps
    // concurrent first requests from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const auto limit = request.timeout.value_or(purpose.timeout);
    // Fixed once for the whole chain: with a limit of 30 s and a first hop that took 12 s, the
    // second gets the remaining 18 s.
    const auto deadline = Clock::now() + limit;
    std::string method = request.method;
    std::string url = request.url;
    std::string body = request.body;
    HttpHeaders headers = request.headers;

    for (int followed = 0;; ++followed) {
        long timeoutMs = 0;
        if (limit.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // A remainder of 0 must not reach curl, which would read it as no limit at all.
            if (left <= 0) return Error(what + ": timed out after redirects");
            timeoutMs = static_cast<long>(left);
        }
        Hop hop;
        hop.purpose = &purpose;
        hop.request = &request;
        hop.method = method;
        hop.url = url;
        hop.mayFollow = request.maxRedirects > 0;
        HopOutcome out = perform(hop, headers, body, timeoutMs);

        // The flags come before out.rc, because an abort from a callback also shows up there as a
        // curl error that says less about the cause.
        if (hop.overflow)
            return Error(what + ": reply larger than " + std::to_string(request.maxReplyBytes) + " bytes");
        if (hop.cancelled) return Error(what + ": cancelled");
        if (hop.stalled) {
            return Error(what + ": no data received for " + std::to_string(request.stallTimeout.count()) + " s",
                         ETIMEDOUT);
        }
        if (out.rc != CURLE_OK) return Error(what + ": " + out.error);
        if (!hop.redirect) return std::move(hop.reply);

        // With maxRedirects at 2, the redirects met at followed 0 and 1 are taken, and a third one
        // ends in this error.
        if (followed >= request.maxRedirects) {
            return Error(what + ": stopped after " + std::to_string(request.maxRedirects) + " redirects");
        }
        if (out.redirectURL.empty() || !isHTTPURL(out.redirectURL)) {
            return Error(what + ": redirect to an unsupported address " + quoteText(out.redirectURL));
        }
        if (netaudit::HostOf(out.redirectURL) != netaudit::HostOf(url)) {
            // The headers are shared by all later hops, so credentials dropped here stay dropped
            // even if a further redirect leads back to the first host.
            std::erase_if(headers, [](const auto& h) { return isCredentialHeader(h.first); });
        }
        if (becomesGet(hop.reply.status, method)) {
            method = "GET";
            body.clear();
            // These headers describe the body that was just cleared.
            std::erase_if(headers, [](const auto& h) {
                const std::string n = toLower(h.first);
                return n == "content-type" || n == "content-length";
            });
        }
        url = out.redirectURL;
    }
}

}  // namespace mavlet::platform
