// Binds the routes of persons, portraits, studios, media groups, custom fields and saved filters.
#pragma once

#include <memory>

#include "api/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindPersonsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
