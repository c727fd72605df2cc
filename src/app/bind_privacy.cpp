#include "app/bind_privacy.h"

#include <utility>

#include "api/privacy/network_log.h"

namespace mavlet::app {

void bindPrivacyRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::GetNetworkLog", api::GetNetworkLog},
    };
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
