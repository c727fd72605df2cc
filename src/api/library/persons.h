// Persons with their statistics, the links between media and persons (at
// most three persons per media item by hand), person groups, milestones,
// person tags and the merge of two persons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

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

ordered_json toJSON(const PersonTagItem& tag);
ordered_json toJSON(const Person& person);
ordered_json toJSON(const PersonGroup& group);
ordered_json toJSON(const Milestone& milestone);

// The names that the face scan gives the persons it creates; renaming a
// detected person to one of them keeps it marked as detected.
bool isPlaceholderPersonName(const std::string& name);

// GET /api/persons: every person with statistics and tags, by name.
void ListPersons(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/persons/{id}: one person with statistics, without tags.
void GetPerson(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/persons {name, nickname, birthday, relationship, notes}.
void CreatePerson(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/persons/{id}: any of the text fields, favorite, rating (0 to 5).
void UpdatePerson(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/persons/{id}.
void DeletePerson(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/persons/merge {keep_id, merge_id}: folds merge_id into keep_id.
void MergePersons(Handler& h, http::Request& req, http::ResponseWriter& w);

// GET, POST {person_id} /api/media/{id}/persons; DELETE .../persons/{personId}.
void GetMediaPersons(Handler& h, http::Request& req, http::ResponseWriter& w);
void AddMediaPerson(Handler& h, http::Request& req, http::ResponseWriter& w);
void RemoveMediaPerson(Handler& h, http::Request& req, http::ResponseWriter& w);

// /api/person-groups and their members.
void ListPersonGroups(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreatePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdatePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeletePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void AddPersonToGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void RemovePersonFromGroup(Handler& h, http::Request& req, http::ResponseWriter& w);

// /api/persons/{id}/milestones.
void ListMilestones(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateMilestone(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteMilestone(Handler& h, http::Request& req, http::ResponseWriter& w);

// /api/persons/{id}/tags.
void GetPersonTags(Handler& h, http::Request& req, http::ResponseWriter& w);
void AddPersonTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void RemovePersonTag(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
