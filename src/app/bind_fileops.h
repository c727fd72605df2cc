// Binds the routes of external player, cover snapshots, fixity, media roots, folder picker and MP4 conversion.
#pragma once

#include <memory>

#include "api/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindFileopsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
