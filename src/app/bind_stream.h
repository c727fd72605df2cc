// Binds the routes of streaming, subtitles, clips and the regeneration API.
#pragma once

#include <memory>

#include "api/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindStreamRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
