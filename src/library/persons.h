// Persons with their statistics, the links between media and persons (at
// most three persons per media item by hand), person groups, milestones,
// person tags and the merge of two persons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// A tag of the general tag list attached to a person.
struct PersonTagItem {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Color;
};

struct Person {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Aliases;
    std::optional<std::string> Nickname;
    std::optional<std::string> Birthday;
    std::optional<std::string> Relationship;
    std::optional<std::string> Notes;
    std::optional<std::string> ProfileImagePath;
    bool Favorite = false;
    int64_t Rating = 0;
    std::optional<std::string> FacesFolderPath;
    std::string CreatedAt;
    bool AutoDetected = false;
    int64_t VideoCount = 0;
    double TotalDuration = 0;
    std::optional<std::string> FirstSeen;
    std::optional<std::string> LastSeen;
    std::vector<PersonTagItem> Tags;  // left out when empty
};

struct PersonGroup {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Color;
    std::optional<std::string> Icon;
    std::optional<int64_t> SortOrder;
    std::vector<Person> Persons;  // left out when empty
};

struct Milestone {
    int64_t ID = 0;
    int64_t PersonID = 0;
    std::string Date;
    std::string Label;
};

// A person linked to a media item, in the short form.
struct LinkedPerson {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Nickname;
    std::optional<std::string> ProfileImagePath;
};

// The names that the face scan gives the persons it creates; renaming a
// detected person to one of them keeps it marked as detected.
bool isPlaceholderPersonName(const std::string& name);

// ---- persons ----
// Every person with statistics and tags, by name. Media in the trash count.
Result<std::vector<Person>> ListPersons(db::Database& database);
// One person with statistics, without tags.
Result<std::optional<Person>> GetPerson(db::Database& database, int64_t id);
struct NewPerson {
    std::string Name;
    std::optional<std::string> Nickname, Birthday, Relationship, Notes;
};
// Every person gets a person tag of its name, so media items can carry it; a
// failure there is logged and leaves the person without one.
Result<int64_t> CreatePerson(db::Database& database, const NewPerson& person);
struct PersonEdit {
    std::optional<std::string> Name, Nickname, Birthday, Relationship, Notes;
    std::optional<bool> Favorite;
    std::optional<int64_t> Rating;  // 0 to 5, checked by the caller
};
// The edits below refuse a row the request names that does not exist by
// setting `refusal` to "person not found", "media not found", "group not
// found", "tag not found" or "milestone not found" and failing, so the
// caller's transaction rolls back.

// A real name makes a detected person a regular one.
Status UpdatePerson(db::Connection& conn, int64_t id, const PersonEdit& edit, std::string& refusal);
// Milestones, person tags and suggestions go by their cascades; the
// same-named tag and the portrait file stay.
Status DeletePerson(db::Connection& conn, int64_t id, std::string& refusal);
// Folds `merge` into `keep`: links, suggestions, group memberships and
// milestones move over, a media item linked to both keeps the kept person's
// link and flags. False, with nothing changed, when either is missing.
Result<bool> MergePersons(db::Connection& conn, int64_t keep, int64_t merge);

// ---- media links ----
Result<std::vector<LinkedPerson>> MediaPersons(db::Database& database, int64_t mediaID);
// Links the person unless the item has three already (false); a person
// without a portrait takes the media item's thumbnail. Run it in a write
// transaction, so concurrent requests cannot link a fourth person.
Result<bool> AddMediaPerson(db::Connection& conn, int64_t mediaID, int64_t personID, std::string& refusal);
// Removing a link that is not there changes nothing and is no failure.
Status RemoveMediaPerson(db::Connection& conn, int64_t mediaID, int64_t personID, std::string& refusal);

// ---- person groups ----
// Members carry the short person form: the other fields stay empty.
Result<std::vector<PersonGroup>> ListPersonGroups(db::Database& database);
Result<int64_t> CreatePersonGroup(db::Database& database, const std::string& name,
                                  const std::optional<std::string>& color, const std::optional<std::string>& icon);
struct PersonGroupEdit {
    std::optional<std::string> Name, Color, Icon;
};
Status UpdatePersonGroup(db::Connection& conn, int64_t id, const PersonGroupEdit& edit, std::string& refusal);
Status DeletePersonGroup(db::Connection& conn, int64_t id, std::string& refusal);
Status AddPersonToGroup(db::Connection& conn, int64_t groupID, int64_t personID, std::string& refusal);
Status RemovePersonFromGroup(db::Connection& conn, int64_t groupID, int64_t personID, std::string& refusal);

// ---- milestones ----
Result<std::vector<Milestone>> ListMilestones(db::Database& database, int64_t personID);
Result<int64_t> CreateMilestone(db::Connection& conn, int64_t personID, const std::string& date,
                                const std::string& label, std::string& refusal);
Status DeleteMilestone(db::Connection& conn, int64_t milestoneID, std::string& refusal);

// ---- person tags ----
Result<std::vector<PersonTagItem>> PersonTags(db::Database& database, int64_t personID);
Status AddPersonTag(db::Connection& conn, int64_t personID, int64_t tagID, std::string& refusal);
Status RemovePersonTag(db::Connection& conn, int64_t personID, int64_t tagID, std::string& refusal);

}  // namespace mavlet::library
