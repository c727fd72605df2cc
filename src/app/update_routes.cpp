// The two self-update routes: the check, and the installation with its
// progress messages (the process restarts itself after a success).
#include <nlohmann/json.hpp>

#include "app/router_json.h"
#include "app/routes.h"
#include "applog/applog.h"

namespace mavlet::app {

using json = nlohmann::ordered_json;

void bindUpdateRoutes(RouteBindings& b, const RouterDeps& deps) {
    auto updater = deps.updater;
    // Without an updater both names stay out of the table, so the handlers below may use the
    // pointer unchecked.
    if (!updater) return;
    b["inline::checkUpdate"] = [updater](http::Request&, http::ResponseWriter& w) {
        writeRouterJSON(w, updater::ToJSON(updater->Check()));
    };
    b["inline::applyUpdate"] = [updater, dataDir = deps.cfg->DataDir](http::Request&, http::ResponseWriter& w) {
        // Checks anew instead of relying on an earlier checkUpdate call, so the installation works
        // on exactly the info tested here.
        const updater::UpdateInfo info = updater->Check();
        if (!info.Available) return w.error(400, "no update available");
        json messages = json::array();
        // The callback fills a local by reference, so it is valid only until this handler returns.
        Status st = updater->ApplyUpdate(info, dataDir, [&](const std::string& message) {
            messages.push_back(message);
            LOGF("Update: %s", message.c_str());
        });
        // A failure is answered in the same JSON form as a success, which lets the client see the
        // messages gathered up to that point.
        if (!st) {
            return writeRouterJSON(w, json{{"status", "failed"}, {"error", st.error().message}, {"messages", messages}});
        }
        writeRouterJSON(w, json{{"status", "restarting"}, {"messages", messages}});
    };
}

}  // namespace mavlet::app
