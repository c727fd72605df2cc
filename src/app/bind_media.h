// Binds the routes of src/api/media/ (listing and detail, streaming,
// subtitles and clips, regeneration, covers, fixity, media roots, conversion,
// the scan request) into the route table.
#pragma once

#include <memory>

#include "api/core/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindMediaRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
