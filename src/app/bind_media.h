// Binds the routes of the scan request and the health report.
#pragma once

#include <memory>

#include "api/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindMediaRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
