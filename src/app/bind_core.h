// Binds the core API routes (token, password, second factors, settings,
// configuration, task progress, path migration) into the route table.
#pragma once

#include <memory>

#include "api/auth.h"
#include "api/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindCoreRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h, std::shared_ptr<api::TokenStore> tokens);

}  // namespace mavlet::app
