// Binds the routes of src/api/ai/ into the route table.
#pragma once

#include <memory>

#include "api/core/handler.h"
#include "app/routes.h"

namespace mavlet::app {

// Face boxes, image quality, age estimation and content classification over
// the inference server's image services.
void bindInferenceRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
