#include "imagequality/client.h"

#include "platform/http_client.h"
#include "platform/text.h"

namespace mavlet::imagequality {

namespace {

// A reply larger than this is not a score; reading stops there.
constexpr size_t kMaxReplyBytes = 16u << 20;

// POSTs a JSON body. Only a transport failure (no connection, time-out, a
// broken reply) is an error; every HTTP status comes back as a reply.
Result<platform::HttpReply> postJSON(const std::string& url, const std::string& body, const std::string& secret,
                                     std::chrono::milliseconds timeout) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    if (!secret.empty()) req.headers.emplace_back("X-AI-Secret", secret);
    req.body = body;
    req.timeout = timeout;
    req.maxReplyBytes = kMaxReplyBytes;
    // The inference server is local: never redirected elsewhere.
    req.maxRedirects = 0;
    return platform::SendHttp(platform::purpose::Inference, req);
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
        return Error(strprintf("ai server returned %d: %s", reply->status, reply->body.c_str()));
    }
    auto score = ParseScore(reply->body);
    if (!score) return score.error().wrap("decode quality response");
    return score;
}

}  // namespace mavlet::imagequality
