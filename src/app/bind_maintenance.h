// Binds the routes of src/api/maintenance/ (backups, trash, support report,
// feedback, bulk edits, undo and redo, metadata export and import) into the
// route table.
#pragma once

#include <memory>

#include "api/core/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindMaintenanceRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
