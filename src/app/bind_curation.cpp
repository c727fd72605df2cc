#include "app/bind_curation.h"

#include <utility>

#include "api/curation/xmp.h"

namespace mavlet::app {

void bindCurationRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::WriteXMPSidecar", api::WriteXMPSidecar},
        {"Handler::ReadXMPSidecar", api::ReadXMPSidecar},
        {"Handler::BatchImportXMP", api::BatchImportXMP},
    };
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
