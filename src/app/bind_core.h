// Binds the core API routes (token, password, second factors, settings,
// configuration, task progress, path migration, health) into the route table.
#pragma once

#include <memory>

#include "api/core/auth.h"
#include "api/core/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindCoreRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h, std::shared_ptr<api::TokenStore> tokens);

}  // namespace mavlet::app
