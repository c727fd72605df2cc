/*
 * Registers pennant, collection and statistics handlers by turning a local list of name and
 * function pairs into entries of the caller's table. All entries are built from the same handler
 * pointer. The whole set of keys is repeated in bindLibraryRoutes, so the two functions write the
 * same slots if they are given the same table.
 */
#include "app/bind_collections.h"

#include <utility>

#include "api/collections.h"
#include "api/pennants.h"
#include "api/stats.h"

namespace mavlet::app {

void bindCollectionsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // The array takes its length from the rows, so a new route needs one more row and a header
    // that declares its function, with no count to adjust.
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::ListPennants", api::ListPennants},
        {"Handler::CreatePennant", api::CreatePennant},
        {"Handler::UpdatePennant", api::UpdatePennant},
        {"Handler::DeletePennant", api::DeletePennant},
        {"Handler::GetMediaPennants", api::GetMediaPennants},
        {"Handler::AddMediaPennant", api::AddMediaPennant},
        {"Handler::RemoveMediaPennant", api::RemoveMediaPennant},
        {"Handler::ReorderMediaPennants", api::ReorderMediaPennants},
        {"Handler::ConvertTagToPennant", api::ConvertTagToPennant},
        {"Handler::ConvertPennantToTag", api::ConvertPennantToTag},
        {"Handler::UpdateOverlayLayout", api::UpdateOverlayLayout},

        {"Handler::ListSmartCollections", api::ListSmartCollections},
        {"Handler::CreateSmartCollection", api::CreateSmartCollection},
        {"Handler::DeleteSmartCollection", api::DeleteSmartCollection},
        {"Handler::GetSmartCollectionMedia", api::GetSmartCollectionMedia},
        {"Handler::GetBuiltinCollections", api::GetBuiltinCollections},
        {"Handler::GetBuiltinCollectionMedia", api::GetBuiltinCollectionMedia},
        {"Handler::GetMemories", api::GetMemories},

        {"Handler::GetStats", api::GetStats},
        {"Handler::GetDetailedStats", api::GetDetailedStats},
        {"Handler::GetActivityFeed", api::GetActivityFeed},
    };
    // Plain assignment: a key that is already bound gets the new handler without any error.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
