/*
 * Adds backup, trash, support, bulk edit, undo and metadata routes to the caller's table. Names
 * and functions sit side by side in a local list, and a loop binds each function to the one
 * handler. The keys are found in no other binder's list, so this function can be called at any
 * point among them.
 */
#include "app/bind_maintenance.h"

#include <utility>

#include "api/maintenance/backups.h"
#include "api/maintenance/bulk.h"
#include "api/maintenance/feedback.h"
#include "api/maintenance/metadata_io.h"
#include "api/maintenance/support.h"
#include "api/maintenance/trash.h"
#include "api/maintenance/undo.h"

namespace mavlet::app {

void bindMaintenanceRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // Single and bulk actions are separate rows with separate functions, such as TrashMedia and
    // BulkTrash; changing one binding leaves the other alone.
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

        {"Handler::BulkTag", api::BulkTag},
        {"Handler::BulkRemoveTag", api::BulkRemoveTag},
        {"Handler::BulkRate", api::BulkRate},
        {"Handler::BulkFavorite", api::BulkFavorite},
        {"Handler::BulkOrganized", api::BulkOrganized},
        {"Handler::BulkTrash", api::BulkTrash},
        {"Handler::BulkColorLabel", api::BulkColorLabel},
        {"Handler::BulkStudio", api::BulkStudio},
        {"Handler::BulkNotes", api::BulkNotes},
        {"Handler::BulkMediaDetails", api::BulkMediaDetails},
        {"Handler::Undo", api::Undo},
        {"Handler::Redo", api::Redo},

        {"Handler::ExportMetadata", api::ExportMetadata},
        {"Handler::ImportMetadata", api::ImportMetadata},
    };
    // Undo, Redo and the edit routes are all bound with the same h, so whatever state the handler
    // keeps is common to them.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
