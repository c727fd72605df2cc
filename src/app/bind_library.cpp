/*
 * Registers the whole library area in one pass: tags, ratings, persons, studios, custom fields,
 * pennants, collections and statistics. A single local list of name and function pairs feeds a
 * loop that binds each function to the shared handler and writes it into the caller's table. The
 * list covers every key of bindCollectionsRoutes and bindPersonsRoutes, and the tag and rating
 * keys of bindBrowseRoutes. Running one of those on the same table therefore rewrites entries set
 * here, or has its own rewritten, depending on which call comes last.
 */
#include "app/bind_library.h"

#include <utility>

#include "api/library/collections.h"
#include "api/library/custom_fields.h"
#include "api/library/organize.h"
#include "api/library/pennants.h"
#include "api/library/person_images.h"
#include "api/library/persons.h"
#include "api/library/stats.h"
#include "api/library/studios.h"
#include "api/library/tags.h"

namespace mavlet::app {

// Changes the caller's table directly and has no return value, so a caller can't learn from it
// whether a name was new or replaced an earlier binding. Calling it again with another handler
// points all of these names at bindings made with that handler. Names outside the list keep their
// present values.
void bindLibraryRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // Holds 95 rows: 28 for tags and ratings, 46 for persons, studios and custom fields, and 21
    // for pennants, collections and statistics. These three blocks match rows in bindBrowseRoutes,
    // bindPersonsRoutes and bindCollectionsRoutes, so a route added, renamed or removed here has
    // to be checked against the matching list there, or the two will bind different sets of names.
    // Similar names need care: ListGroups, ListTagGroups and ListPersonGroups are three separate
    // routes, and swapping their functions would still compile if they share a signature.
    const std::pair<const char*, api::Route> routes[] = {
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
    

        {"Handler::ListPersons", api::ListPersons},
        {"Handler::GetPerson", api::GetPerson},
        {"Handler::CreatePerson", api::CreatePerson},
        {"Handler::UpdatePerson", api::UpdatePerson},
        {"Handler::DeletePerson", api::DeletePerson},
        {"Handler::MergePersons", api::MergePersons},
        {"Handler::GetMediaPersons", api::GetMediaPersons},
        {"Handler::AddMediaPerson", api::AddMediaPerson},
        {"Handler::RemoveMediaPerson", api::RemoveMediaPerson},
        {"Handler::ListPersonGroups", api::ListPersonGroups},
        {"Handler::CreatePersonGroup", api::CreatePersonGroup},
        {"Handler::UpdatePersonGroup", api::UpdatePersonGroup},
        {"Handler::DeletePersonGroup", api::DeletePersonGroup},
        {"Handler::AddPersonToGroup", api::AddPersonToGroup},
        {"Handler::RemovePersonFromGroup", api::RemovePersonFromGroup},
        {"Handler::ListMilestones", api::ListMilestones},
        {"Handler::CreateMilestone", api::CreateMilestone},
        {"Handler::DeleteMilestone", api::DeleteMilestone},
        {"Handler::GetPersonTags", api::GetPersonTags},
        {"Handler::AddPersonTag", api::AddPersonTag},
        {"Handler::RemovePersonTag", api::RemovePersonTag},

        {"Handler::SetPersonProfileImage", api::SetPersonProfileImage},
        {"Handler::SetPersonProfileImageFrame", api::SetPersonProfileImageFrame},
        {"Handler::UploadPersonProfileImage", api::UploadPersonProfileImage},
        {"Handler::ResetPersonProfileImage", api::ResetPersonProfileImage},

        {"Handler::ListStudios", api::ListStudios},
        {"Handler::CreateStudio", api::CreateStudio},
        {"Handler::UpdateStudio", api::UpdateStudio},
        {"Handler::DeleteStudio", api::DeleteStudio},
        {"Handler::AssignMediaStudio", api::AssignMediaStudio},
        {"Handler::ListGroups", api::ListGroups},
        {"Handler::CreateGroup", api::CreateGroup},
        {"Handler::UpdateGroup", api::UpdateGroup},
        {"Handler::DeleteGroup", api::DeleteGroup},
        {"Handler::ListGroupMembers", api::ListGroupMembers},
        {"Handler::AddGroupMember", api::AddGroupMember},
        {"Handler::RemoveGroupMember", api::RemoveGroupMember},
        {"Handler::UpdateGroupMemberOrder", api::UpdateGroupMemberOrder},

        {"Handler::ListCustomFields", api::ListCustomFields},
        {"Handler::CreateCustomField", api::CreateCustomField},
        {"Handler::DeleteCustomField", api::DeleteCustomField},
        {"Handler::GetCustomFieldValues", api::GetCustomFieldValues},
        {"Handler::SetCustomFieldValue", api::SetCustomFieldValue},
        {"Handler::ListSavedFilters", api::ListSavedFilters},
        {"Handler::CreateSavedFilter", api::CreateSavedFilter},
        {"Handler::DeleteSavedFilter", api::DeleteSavedFilter},
    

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
    // Each row becomes one entry, so {"Handler::ListTags", api::ListTags} gives
    // b["Handler::ListTags"] = api::bindRoute(h, api::ListTags). The key must match exactly what
    // the reader of the table looks up, including the "Handler::" prefix, because it is ordinary
    // text to the compiler. h stays usable through the whole loop since it is passed on and never
    // moved from.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
