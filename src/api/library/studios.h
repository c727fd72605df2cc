// Studios (the maker of a media item, with a parent studio) and media groups
// (series, playlists, collections, albums) with their ordered members.
#pragma once

#include <string>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "http/request.h"
#include "http/response.h"
#include "library/studios.h"

namespace mavlet::api {

using library::GroupMember;
using library::MediaGroup;
using library::Studio;

ordered_json toJSON(const Studio& studio);
ordered_json toJSON(const MediaGroup& group);
ordered_json toJSON(const GroupMember& member);

// The four kinds of media group.
bool isGroupType(const std::string& type);

// /api/studios and POST /api/media/{id}/studio {studio_id}.
void ListStudios(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateStudio(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateStudio(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteStudio(Handler& h, http::Request& req, http::ResponseWriter& w);
void AssignMediaStudio(Handler& h, http::Request& req, http::ResponseWriter& w);

// /api/groups and their members.
void ListGroups(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void ListGroupMembers(Handler& h, http::Request& req, http::ResponseWriter& w);
void AddGroupMember(Handler& h, http::Request& req, http::ResponseWriter& w);
void RemoveGroupMember(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateGroupMemberOrder(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}/groups: the groups that hold the item, each with the
// item's place in it ("position", from 1); 404 when the item has no row.
void ListMediaGroups(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
