#include "app/bind_fileops.h"

namespace mavlet::app {

void bindFileopsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    (void)b;
    (void)h;
}

}  // namespace mavlet::app
