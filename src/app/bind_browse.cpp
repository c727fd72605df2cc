/*
 * Fills part of a route table shared by the app's binders. A local array pairs string keys with
 * handler functions, and one loop wraps each function together with the shared handler object and
 * stores the result under its key. The six media keys also appear in bindMediaRoutes and the tag
 * and rating keys in bindLibraryRoutes, so when one table passes through these functions, the last
 * call decides what those keys hold.
 */
#include "app/bind_browse.h"

#include <utility>

#include "api/media_handlers.h"
#include "api/organize.h"
#include "api/tags.h"

namespace mavlet::app {

// Writes into the caller's table in place and returns nothing; entries under names not listed here
// stay as they were.
void bindBrowseRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // Key and function are written separately, so the compiler checks that the function exists and
    // converts to api::Route but can't notice a misspelled key.
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::ListMedia", api::ListMedia},
        {"Handler::GetMedia", api::GetMedia},
        {"Handler::PlayMedia", api::PlayMedia},
        {"Handler::UpdateMedia", api::UpdateMedia},
        {"Handler::SaveResumePosition", api::SaveResumePosition},
        {"Handler::GetResumePosition", api::GetResumePosition},

        {"Handler::ListTagCategories", api::ListTagCategories},
        {"Handler::CreateTagCategory", api::CreateTagCategory},
        {"Handler::UpdateTagCategory", api::UpdateTagCategory},
        {"Handler::DeleteTagCategory", api::DeleteTagCategory},
        {"Handler::ListTags", api::ListTags},
        {"Handler::CreateTag", api::CreateTag},
        {"Handler::UpdateTag", api::UpdateTag},
        {"Handler::DeleteTag", api::DeleteTag},
        {"Handler::TagCooccurrence", api::TagCooccurrence},
        {"Handler::ListTagGroups", api::ListTagGroups},
        {"Handler::CreateTagGroup", api::CreateTagGroup},
        {"Handler::UpdateTagGroup", api::UpdateTagGroup},
        {"Handler::DeleteTagGroup", api::DeleteTagGroup},
        {"Handler::GetMediaTags", api::GetMediaTags},
        {"Handler::AddMediaTag", api::AddMediaTag},
        {"Handler::RemoveMediaTag", api::RemoveMediaTag},
        {"Handler::ReorderMediaTags", api::ReorderMediaTags},

        {"Handler::UpdateRating", api::UpdateRating},
        {"Handler::ToggleFavorite", api::ToggleFavorite},
        {"Handler::ToggleOrganized", api::ToggleOrganized},
        {"Handler::ThumbsUp", api::ThumbsUp},
        {"Handler::ThumbsDown", api::ThumbsDown},
        {"Handler::GetThumbsHistory", api::GetThumbsHistory},
        {"Handler::UpdateThumbsHistoryEntry", api::UpdateThumbsHistoryEntry},
        {"Handler::DeleteThumbsHistoryEntry", api::DeleteThumbsHistoryEntry},
        {"Handler::GetQuickTags", api::GetQuickTags},
        {"Handler::SetQuickTag", api::SetQuickTag},
        {"Handler::SetColorLabel", api::SetColorLabel},
    };
    // For the first row this runs b["Handler::ListMedia"] = api::bindRoute(h, api::ListMedia). h
    // is passed without std::move because the next pass needs it again.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
