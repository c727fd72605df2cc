/*
 * Checks for an update through the handler's updater and applies it, answering with JSON.
 */
#include "api/maintenance/update.h"

#include <nlohmann/json.hpp>

#include "api/core/router_json.h"
#include "applog/applog.h"

namespace mavlet::api {

using json = nlohmann::ordered_json;

void CheckUpdate(Handler& h, http::Request&, http::ResponseWriter& w) {
    writeRouterJSON(w, updater::ToJSON(h.updater->Check()));
}

void ApplyUpdate(Handler& h, http::Request&, http::ResponseWriter& w) {
    // Checks again rather than relying on an earlier request, so the installation works from a
    // fresh result.
    const updater::UpdateInfo info = h.updater->Check();
    if (!info.Available) return w.error(400, "no update available");
    json messages = json::array();
    Status st = h.updater->ApplyUpdate(info, h.cfg->DataDir, [&](const std::string& message) {
        messages.push_back(message);
        LOGF("Update: %s", message.c_str());
    });
    // A failed installation is answered as JSON, not through w.error, so that the messages
    // gathered up to then reach the client.
    if (!st) {
        return writeRouterJSON(w, json{{"status", "failed"}, {"error", st.error().message}, {"messages", messages}});
    }
    writeRouterJSON(w, json{{"status", "restarting"}, {"messages", messages}});
}

}  // namespace mavlet::api
