// Binds the routes of src/api/privacy/ (audit log, consent, freeze, reminders,
// AI incidents, compliance matrix, network log, a person's erasure and
// export) into the route table.
#pragma once

#include <memory>

#include "api/core/handler.h"
#include "app/routes.h"

namespace mavlet::app {

void bindPrivacyRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
