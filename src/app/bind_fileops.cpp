/*
 * Registers the handlers that work on files and folders, pairing names with functions and binding
 * each to the shared handler. Every key is also listed in bindMediaRoutes, so on a common table
 * the later of the two calls sets these entries.
 */
#include "app/bind_fileops.h"

#include <utility>

#include "api/convert.h"
#include "api/fixity.h"
#include "api/media_roots.h"
#include "api/snapshot.h"

namespace mavlet::app {

void bindFileopsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::GetVideoFrame", api::GetVideoFrame},
        {"Handler::SetSnapshot", api::SetSnapshot},
        {"Handler::UploadSnapshot", api::UploadSnapshot},
        {"Handler::ResetSnapshot", api::ResetSnapshot},

        {"Handler::RunFixityCheck", api::RunFixityCheck},
        {"Handler::LastFixityReport", api::LastFixityReport},

        {"Handler::ListMediaPaths", api::ListMediaPaths},
        {"Handler::AddMediaPath", api::AddMediaPath},
        {"Handler::RemoveMediaPath", api::RemoveMediaPath},
        {"Handler::BrowseDirs", api::BrowseDirs},

        {"Handler::ConvertToMP4", api::ConvertToMP4},
        {"Handler::GetOriginalArchive", api::GetOriginalArchive},
        {"Handler::DeleteOriginalArchive", api::DeleteOriginalArchive},
        {"Handler::RestoreOriginal", api::RestoreOriginal},
    };
    // Entries are stored one at a time; if a binding throws, those from earlier rows remain in the
    // table.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
