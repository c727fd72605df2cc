/*
 * Registers the media handlers in one list, from listing and streaming to snapshots, conversion
 * and scanning, and binds each to the shared handler. The list contains all keys of
 * bindStreamRoutes and bindFileopsRoutes and the first six of bindBrowseRoutes; only TriggerScan
 * is found here alone. On a table that also goes through one of those functions, the shared names
 * keep the binding from the last call.
 */
#include "app/bind_media.h"

#include <utility>

#include "api/media/convert.h"
#include "api/media/fixity.h"
#include "api/media/media_handlers.h"
#include "api/media/media_roots.h"
#include "api/media/regenerate.h"
#include "api/media/scan_request.h"
#include "api/media/snapshot.h"
#include "api/media/stream.h"

namespace mavlet::app {

// Takes the table by reference and adds to it, so it can be called on a table that other binders
// have already filled.
void bindMediaRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // The 32 rows are 6 for media items, 11 for streaming and regeneration, 14 for file operations
    // and 1 for the scan. Keep the first three groups in step with the lists that repeat them.
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::ListMedia", api::ListMedia},
        {"Handler::GetMedia", api::GetMedia},
        {"Handler::PlayMedia", api::PlayMedia},
        {"Handler::UpdateMedia", api::UpdateMedia},
        {"Handler::SaveResumePosition", api::SaveResumePosition},
        {"Handler::GetResumePosition", api::GetResumePosition},

        {"Handler::StreamMedia", api::StreamMedia},
        {"Handler::ServePreviewClip", api::ServePreviewClip},
        {"Handler::ServeSubtitles", api::ServeSubtitles},
        {"Handler::DeleteSubtitles", api::DeleteSubtitles},
        {"Handler::ServeTrickplay", api::ServeTrickplay},
        {"Handler::ExtractClip", api::ExtractClip},
        {"Handler::RegenerateThumbnails", api::RegenerateThumbnails},
        {"Handler::RegeneratePreviewClips", api::RegeneratePreviewClips},
        {"Handler::RegenerateTrickplay", api::RegenerateTrickplay},
        {"Handler::RegenerateSingleThumbnail", api::RegenerateSingleThumbnail},
        {"Handler::RegenerateSingleTrickplay", api::RegenerateSingleTrickplay},
    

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
    

        {"Handler::TriggerScan", api::TriggerScan},
    };
    // The key type is const char*, and b[name] finds or sets the slot by that text.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
