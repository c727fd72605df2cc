// Binds the routes of src/api/library/ (tags, ratings and marks, persons,
// portraits, studios, groups, custom fields, pennants, collections, statistics)
// into the route table.
#pragma once

#include <memory>

#include "api/core/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindLibraryRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
