// The routes of persons, their media links, groups, milestones and tags, and
// their JSON forms; the library component stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "http/request.h"
#include "http/response.h"
#include "library/persons.h"

namespace mavlet::api {

ordered_json toJSON(const library::PersonTagItem& tag);
ordered_json toJSON(const library::Person& person);
ordered_json toJSON(const library::PersonGroup& group);
ordered_json toJSON(const library::Milestone& milestone);
ordered_json toJSON(const library::LinkedPerson& person);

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
