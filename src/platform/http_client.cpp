#include "platform/http_client.h"

#include <curl/curl.h>
#include <mutex>

#include "platform/text.h"

namespace mavlet::platform {
namespace {

struct Collector {
    std::string* out;
    size_t limit;
    bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<Collector*>(user);
    const size_t n = size * count;
    if (c->out->size() + n > c->limit) {
        c->overflow = true;
        return 0;  // aborts the transfer
    }
    c->out->append(data, n);
    return n;
}

}  // namespace

Result<HttpReply> SendHttp(const HttpRequest& request) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (!curl) return Error(request.method + " " + quoteText(request.url) + ": cannot start an HTTP request");
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    headers = curl_slist_append(headers, "Expect:");

    HttpReply reply;
    Collector collector{&reply.body, request.maxReplyBytes};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!request.useProxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    const std::string what = request.method + " " + quoteText(request.url);
    if (collector.overflow) return Error(what + ": reply larger than " + std::to_string(request.maxReplyBytes) + " bytes");
    if (rc != CURLE_OK) return Error(what + ": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
    reply.status = static_cast<int>(status);
    return reply;
}

}  // namespace mavlet::platform
