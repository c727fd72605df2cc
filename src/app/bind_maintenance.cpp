#include "app/bind_maintenance.h"

#include <utility>

#include "api/maintenance/backups.h"
#include "api/maintenance/feedback.h"
#include "api/maintenance/support.h"
#include "api/maintenance/trash.h"

namespace mavlet::app {

void bindMaintenanceRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::ListBackups", api::ListBackups},
        {"Handler::CreateBackup", api::CreateBackup},
        {"Handler::RestoreBackup", api::RestoreBackup},
        {"Handler::VerifyBackup", api::VerifyBackup},

        {"Handler::ListTrash", api::ListTrash},
        {"Handler::TrashMedia", api::TrashMedia},
        {"Handler::RestoreMedia", api::RestoreMedia},
        {"Handler::PermanentDeleteMedia", api::PermanentDeleteMedia},
        {"Handler::RemoveEntry", api::RemoveEntry},
        {"Handler::EmptyTrash", api::EmptyTrash},

        {"Handler::GenerateSupportReport", api::GenerateSupportReport},
        {"Handler::SubmitFeedback", api::SubmitFeedback},
    };
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
