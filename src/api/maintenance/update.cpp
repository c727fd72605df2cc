#include "api/maintenance/update.h"

#include <nlohmann/json.hpp>

#include "api/core/router_json.h"
#include "applog/applog.h"

namespace mavlet::api {

using json = nlohmann::ordered_json;

http::Handler checkUpdateRoute(std::shared_ptr<updater::Updater> updater) {
    return [updater](http::Request&, http::ResponseWriter& w) {
        writeRouterJSON(w, updater::ToJSON(updater->Check()));
    };
}

http::Handler applyUpdateRoute(std::shared_ptr<updater::Updater> updater, std::string dataDir) {
    return [updater, dataDir](http::Request&, http::ResponseWriter& w) {
        const updater::UpdateInfo info = updater->Check();
        if (!info.Available) return w.error(400, "no update available");
        json messages = json::array();
        Status st = updater->ApplyUpdate(info, dataDir, [&](const std::string& message) {
            messages.push_back(message);
            LOGF("Update: %s", message.c_str());
        });
        if (!st) {
            return writeRouterJSON(w, json{{"status", "failed"}, {"error", st.error().message}, {"messages", messages}});
        }
        writeRouterJSON(w, json{{"status", "restarting"}, {"messages", messages}});
    };
}

}  // namespace mavlet::api
