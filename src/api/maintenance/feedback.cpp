#include "api/maintenance/feedback.h"

#include "api/core/release.h"
#include "api/core/reply.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "curation/media_rows.h"
#include "netaudit/netaudit.h"
#include "platform/http_client.h"
#include "platform/text.h"

// The maker's feedback endpoint (a build value; https).
#ifndef MAVLET_FEEDBACK_URL
#define MAVLET_FEEDBACK_URL "https://feedback.mavlet.example/api/feedback"
#endif

namespace mavlet::api {
namespace {

struct Feedback {
    std::string type, title, description, email;
};

std::string normalisedType(const std::string& type) {
    return type == "bug" || type == "feature" || type == "feedback" ? type : "feedback";
}

bool isLoopbackHost(std::string host) {
    if (host.starts_with('['))
        host = host.substr(0, host.find(']') + 1);
    else
        host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    host = toLower(host);
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Personal data travels only encrypted, or to this machine.
bool mayCarryPersonalData(const std::string& url) {
    const std::string lower = toLower(url);
    if (lower.starts_with("https://")) return true;
    return lower.starts_with("http://") && isLoopbackHost(netaudit::HostOf(url));
}

ordered_json payloadOf(const Feedback& f, int64_t liveMedia) {
    ordered_json system;
    system["os"] = kBuildOS;
    system["arch"] = kBuildArch;
    system["version"] = kProgramVersion;
    system["media"] = liveMedia;
    ordered_json payload;
    payload["type"] = f.type;
    payload["title"] = f.title;
    payload["description"] = f.description;
    payload["email"] = f.email;
    payload["system"] = system;
    return payload;
}

// The audit rows of feedback are plain inserts; the start-up pass chains them.
// The e-mail address is never part of them.
Status recordFeedback(Handler& h, const std::string& details) {
    return audit::InsertUnchained(*h.db, "feedback_submitted", "feedback", std::nullopt, details);
}

// Feedback that cannot be sent is kept in the audit log: the reply says it
// was stored only once it is.
void storeLocally(Handler& h, http::ResponseWriter& w, const Feedback& f, const std::string& reason) {
    Status st = recordFeedback(
        h, strprintf("[%s] %s: %s (%s)", f.type.c_str(), f.title.c_str(), f.description.c_str(), reason.c_str()));
    if (!st) return internalError(w, "SubmitFeedback/store", st.error());
    replyStatus(w, "stored_locally");
}

}  // namespace

std::string feedbackEndpoint(const config::Config& cfg) {
    return cfg.FeedbackURL.empty() ? MAVLET_FEEDBACK_URL : cfg.FeedbackURL;
}

void SubmitFeedback(Handler& h, http::Request& req, http::ResponseWriter& w) {
    Feedback f;
    auto body = parseJSON(req.body());
    bool decoded = body && body->is_object();
    if (decoded) {
        JSONFields fields(*body);
        decoded = fields.get("type", f.type)
                      .get("title", f.title)
                      .get("description", f.description)
                      .get("email", f.email)
                      .ok();
    }
    if (body.tooDeep()) return w.error(400, kJSONTooDeep);
    if (!decoded || f.title.empty()) return w.error(400, "title required");
    f.type = normalisedType(f.type);

    auto live = curation::CountLiveMedia(*h.db);
    const int64_t liveMedia = live ? *live : 0;

    const std::string endpoint = feedbackEndpoint(*h.cfg);
    if (!mayCarryPersonalData(endpoint)) return storeLocally(h, w, f, "offline");
    platform::HttpRequest post;
    post.method = "POST";
    post.url = endpoint;
    post.headers = {{"Content-Type", "application/json"}};
    post.body = payloadOf(f, liveMedia).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    post.useProxy = !isLoopbackHost(netaudit::HostOf(endpoint));
    post.maxReplyBytes = 1u << 20;
    auto reply = platform::SendHttp(platform::purpose::Feedback, post);
    if (!reply) return storeLocally(h, w, f, "offline");
    if (reply->status >= 300) return storeLocally(h, w, f, strprintf("proxy_error_%d", reply->status));
    // What the endpoint answers beyond its status is not used. The feedback
    // has been sent: a record of it that cannot be stored is logged.
    if (Status st = recordFeedback(h, strprintf("[%s] %s", f.type.c_str(), f.title.c_str())); !st)
        LOGF("SubmitFeedback: audit row not stored: %s", st.error().message.c_str());
    replyStatus(w, "submitted");
}

}  // namespace mavlet::api
