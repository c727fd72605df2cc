// The router of the benches that serve the routes in process: every route of
// the table that the handler can serve.
#pragma once

#include <memory>

#include "app/routes.h"
#include "http/router.h"

namespace mavlet::bench {

inline std::shared_ptr<http::Router> RouterFor(const std::shared_ptr<api::Handler>& handler) {
    auto router = std::make_shared<http::Router>();
    for (const auto& spec : app::routeTable()) {
        if (auto bound = app::boundRoute(spec, handler)) router->handle(spec.method, spec.path, std::move(*bound));
    }
    return router;
}

}  // namespace mavlet::bench
