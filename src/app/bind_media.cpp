#include "app/bind_media.h"

#include "api/health.h"
#include "api/scan_request.h"

namespace mavlet::app {

void bindMediaRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    b["Handler::TriggerScan"] = api::bindRoute(h, api::TriggerScan);
    b["Handler::GetHealth"] = api::bindRoute(h, api::GetHealth);
    b["Handler::CheckFileIntegrity"] = api::bindRoute(h, api::CheckFileIntegrity);
}

}  // namespace mavlet::app
