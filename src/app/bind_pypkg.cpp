/*
 * Binds the two Python package handlers to the shared handler and stores them in the caller's
 * table under keys no other binder uses.
 */
#include "app/bind_pypkg.h"

#include <utility>

#include "api/ai/pypkg.h"

namespace mavlet::app {

void bindPypkgRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::ListPypkgStatus", api::ListPypkgStatus},
        {"Handler::InstallPypkg", api::InstallPypkg},
    };
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
