#include "app/bind_stream.h"

namespace mavlet::app {

void bindStreamRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    (void)b;
    (void)h;
}

}  // namespace mavlet::app
