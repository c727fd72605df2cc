// Binds the routes of pennants and the card overlay layout, smart and built-in
// collections, memories, library statistics and the activity feed.
#pragma once

#include <memory>

#include "api/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindCollectionsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
