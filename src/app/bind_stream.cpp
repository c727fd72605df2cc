/*
 * Binds the streaming, subtitle, clip and regeneration handlers to the shared handler and stores
 * them by name. bindMediaRoutes lists the same eleven keys, so the later call wins on a common
 * table.
 */
#include "app/bind_stream.h"

#include <utility>

#include "api/regenerate.h"
#include "api/stream.h"

namespace mavlet::app {

void bindStreamRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // Bulk and single regeneration are separate rows, and the names differ only by "Single" and
    // the plural ending.
    const std::pair<const char*, api::Route> routes[] = {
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
    };
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
