/*
 * Binds the curation handlers, from sidecar import and markers to duplicates and stories, by
 * walking a local list and storing one bound route per name. The list is the only place in this
 * function where a route is chosen; the loop treats all rows alike. None of its keys occur in the
 * other binders' lists, so calling this before or after them gives the same entries.
 */
#include "app/bind_curation.h"

#include <utility>

#include "api/curation/chiffre.h"
#include "api/curation/curate.h"
#include "api/curation/duplicates.h"
#include "api/curation/export.h"
#include "api/curation/markers.h"
#include "api/curation/orphan_cleanup.h"
#include "api/curation/polish.h"
#include "api/curation/rename.h"
#include "api/curation/stories.h"
#include "api/curation/watermark.h"
#include "api/curation/xmp.h"

namespace mavlet::app {

// Needs a handler pointer that suits every listed function, since the same h goes into each
// binding and isn't tested for null here.
void bindCurationRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // Blank lines only group related rows. Row order has no effect on the result while the keys
    // are distinct, as they are now; with a repeated key the lower row would win.
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::WriteXMPSidecar", api::WriteXMPSidecar},
        {"Handler::ReadXMPSidecar", api::ReadXMPSidecar},
        {"Handler::BatchImportXMP", api::BatchImportXMP},

        {"Handler::ListMarkers", api::ListMarkers},
        {"Handler::CreateMarker", api::CreateMarker},
        {"Handler::UpdateMarker", api::UpdateMarker},
        {"Handler::DeleteMarker", api::DeleteMarker},
        {"Handler::PlayMarker", api::PlayMarker},
        {"Handler::ListMarkerTags", api::ListMarkerTags},
        {"Handler::AddMarkerTag", api::AddMarkerTag},
        {"Handler::RemoveMarkerTag", api::RemoveMarkerTag},

        {"Handler::ExportZIP", api::ExportZIP},
        {"Handler::WatermarkExport", api::WatermarkExport},

        {"Handler::BatchRename", api::BatchRename},
        {"Handler::ParseFilenames", api::ParseFilenames},
        {"Handler::ListOrphanedMedia", api::ListOrphanedMedia},
        {"Handler::CleanupOrphanedMedia", api::CleanupOrphanedMedia},

        {"Handler::ChiffreMedia", api::ChiffreMedia},
        {"Handler::DechiffreMedia", api::DechiffreMedia},
        {"Handler::BatchDechiffre", api::BatchDechiffre},
        {"Handler::ChiffreAll", api::ChiffreAll},
        {"Handler::GetChiffreMapping", api::GetChiffreMapping},

        {"Handler::ScanDuplicates", api::ScanDuplicates},
        {"Handler::ListDuplicates", api::ListDuplicates},
        {"Handler::ResolveDuplicate", api::ResolveDuplicate},
        {"Handler::GenerateStories", api::GenerateStories},
        {"Handler::AutoCurate", api::AutoCurate},
        {"Handler::GetMediaStats", api::GetMediaStats},
    };
    // Reads each pair by reference and unpacks it, so the row {"Handler::ExportZIP",
    // api::ExportZIP} ends up as b["Handler::ExportZIP"] holding that function bound to h.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
