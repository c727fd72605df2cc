// Binds the routes of src/api/curation/ (XMP sidecars, markers, ZIP export,
// watermark, ...) into the route table.
#pragma once

#include <memory>

#include "api/core/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindCurationRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
