#include "app/bind_collections.h"

namespace mavlet::app {

void bindCollectionsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    (void)b;
    (void)h;
}

}  // namespace mavlet::app
