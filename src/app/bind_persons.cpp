/*
 * Binds the handlers for persons, profile images, studios, groups, custom fields and saved
 * filters. Each row of a local list names a route and its function, and the loop stores the
 * function bound to the shared handler under that name. All of its keys are listed in
 * bindLibraryRoutes too, so where both functions receive the same table, the order of the calls
 * decides which bindings remain.
 */
#include "app/bind_persons.h"

#include <utility>

#include "api/custom_fields.h"
#include "api/person_images.h"
#include "api/persons.h"
#include "api/studios.h"

namespace mavlet::app {

// Does nothing with h except hand it to api::bindRoute, so any requirement on it comes from there
// and from the bound functions.
void bindPersonsRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    // Group routes come in two families: the PersonGroup rows with AddPersonToGroup and
    // RemovePersonFromGroup, and the plain Group rows with the GroupMember ones. They have
    // different keys and functions, so a change to one family doesn't carry over to the other.
    const std::pair<const char*, api::Route> routes[] = {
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
    };
    // One pass per row, 46 in all; for example, "Handler::MergePersons" is assigned
    // api::bindRoute(h, api::MergePersons). A function declared in the included headers but absent
    // from the list gets no entry here.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
