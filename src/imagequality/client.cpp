#include "imagequality/client.h"

#include <mutex>

#include <curl/curl.h>

#include "platform/text.h"

namespace mavlet::imagequality {

namespace {

// A reply larger than this is not a score; reading stops there.
constexpr size_t kMaxReplyBytes = 16u << 20;

struct ReplyBuffer {
    std::string body;
    bool overflow = false;
};

extern "C" size_t collectReply(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<ReplyBuffer*>(user);
    size_t n = size * count;
    if (reply->body.size() + n > kMaxReplyBytes) {
        reply->overflow = true;
        return 0;
    }
    reply->body.append(data, n);
    return n;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HTTPReply {
    long status = 0;
    std::string body;
};

// POSTs a JSON body. Only a transport failure (no connection, time-out, a
// broken reply) is an error; every HTTP status comes back as a reply.
Result<HTTPReply> postJSON(const std::string& url, const std::string& body, const std::string& secret,
                           std::chrono::milliseconds timeout) {
    initCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return Error("Post \"" + url + "\": cannot start an HTTP request");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!secret.empty()) headers = curl_slist_append(headers, ("X-AI-Secret: " + secret).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    ReplyBuffer reply;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The inference server is local: never through a proxy, never elsewhere.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (reply.overflow) return Error("Post \"" + url + "\": reply larger than 16 MiB");
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return Error("Post \"" + url + "\": " + why);
    }
    return HTTPReply{status, std::move(reply.body)};
}

Status readNumber(const nlohmann::json& obj, const char* key, double& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return OkStatus();
    if (!it->is_number()) return Error(strprintf("field %s: expected a number", key));
    out = it->get<double>();
    return OkStatus();
}

Status readPerModel(const nlohmann::json& obj, Score& score) {
    auto it = obj.find("per_model");
    if (it == obj.end() || it->is_null()) return OkStatus();
    if (!it->is_object()) return Error("field per_model: expected an object");
    std::map<std::string, double> out;
    for (const auto& [name, value] : it->items()) {
        if (!value.is_null() && !value.is_number()) return Error("field per_model." + name + ": expected a number");
        out[name] = value.is_null() ? 0 : value.get<double>();
    }
    score.per_model = std::move(out);
    return OkStatus();
}

Status readModelsUsed(const nlohmann::json& obj, Score& score) {
    auto it = obj.find("models_used");
    if (it == obj.end() || it->is_null()) return OkStatus();
    if (!it->is_array()) return Error("field models_used: expected an array");
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_null() && !v.is_string()) return Error("field models_used: expected texts");
        out.push_back(v.is_null() ? "" : v.get<std::string>());
    }
    score.models_used = std::move(out);
    return OkStatus();
}

}  // namespace

nlohmann::ordered_json ToJSON(const Score& score) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["overall"] = score.overall;
    if (score.sharpness != 0) j["sharpness"] = score.sharpness;
    if (score.aesthetic != 0) j["aesthetic"] = score.aesthetic;
    if (score.perceptual != 0) j["perceptual"] = score.perceptual;
    if (score.technical != 0) j["technical"] = score.technical;
    if (score.per_model) {
        j["per_model"] = nlohmann::ordered_json::object();
        for (const auto& [name, value] : *score.per_model) j["per_model"][name] = value;
    } else {
        j["per_model"] = nullptr;
    }
    if (score.models_used) {
        j["models_used"] = *score.models_used;
    } else {
        j["models_used"] = nullptr;
    }
    j["model_family"] = score.model_family;
    return j;
}

Result<Score> ParseScore(const std::string& body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return Error("invalid JSON");
    if (!doc.is_object()) return Error("expected a JSON object");
    Score score;
    for (auto [key, field] : {std::pair{"overall", &score.overall}, std::pair{"sharpness", &score.sharpness},
                              std::pair{"aesthetic", &score.aesthetic}, std::pair{"perceptual", &score.perceptual},
                              std::pair{"technical", &score.technical}}) {
        if (Status st = readNumber(doc, key, *field); !st) return st.error();
    }
    if (Status st = readPerModel(doc, score); !st) return st.error();
    if (Status st = readModelsUsed(doc, score); !st) return st.error();
    if (auto it = doc.find("model_family"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return Error("field model_family: expected a text");
        score.model_family = it->get<std::string>();
    }
    return score;
}

Error ErrNotAvailable() { return Error(kNotAvailableText); }

bool IsNotAvailable(const Error& err) { return err.message == kNotAvailableText; }

Client NewClient(std::string baseURL, std::string secret) {
    Client c;
    c.URL = std::move(baseURL);
    c.Secret = std::move(secret);
    c.HTTP.Timeout = std::chrono::seconds(30);
    return c;
}

Result<Score> Client::Assess(const std::string& imagePath) const {
    // Paths are file names, not necessarily valid UTF-8; replace rather than throw.
    nlohmann::json req = {{"path", imagePath}};
    const std::string body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto reply = postJSON(URL + "/quality/score", body, Secret, HTTP.Timeout);
    if (!reply) return reply.error();
    if (reply->status == 503) return ErrNotAvailable();
    if (reply->status != 200) {
        return Error(strprintf("ai server returned %ld: %s", reply->status, reply->body.c_str()));
    }
    auto score = ParseScore(reply->body);
    if (!score) return score.error().wrap("decode quality response");
    return score;
}

}  // namespace mavlet::imagequality
