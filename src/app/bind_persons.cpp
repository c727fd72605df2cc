#include "app/bind_persons.h"

namespace mavlet::app {

void bindPersonsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    (void)b;
    (void)h;
}

}  // namespace mavlet::app
