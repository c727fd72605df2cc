// The router of the benches that serve a few route groups in process: every
// route of the table whose handler the bindings hold.
#pragma once

#include <memory>

#include "app/routes.h"
#include "http/router.h"

namespace mavlet::bench {

inline std::shared_ptr<http::Router> RouterFor(const app::RouteBindings& bindings) {
    auto router = std::make_shared<http::Router>();
    for (const auto& spec : app::routeTable()) {
        auto bound = bindings.find(spec.handler);
        if (bound != bindings.end()) router->handle(spec.method, spec.path, bound->second);
    }
    return router;
}

}  // namespace mavlet::bench
