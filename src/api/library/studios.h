// Studios (the maker of a media item, with a parent studio) and media groups
// (series, playlists, collections, albums) with their ordered members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

struct Studio {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> URL;
    std::optional<std::string> Description;
    std::optional<std::string> LogoPath;
    std::optional<int64_t> ParentStudioID;
    std::string CreatedAt;
    int64_t MediaCount = 0;  // live media only
};

struct MediaGroup {
    int64_t ID = 0;
    std::string Name;
    std::string GroupType;
    std::optional<std::string> Description;
    std::optional<std::string> CoverPath;
    std::optional<int64_t> ParentGroupID;
    std::string CreatedAt;
    int64_t MemberCount = 0;  // trashed members included
};

struct GroupMember {
    int64_t MediaID = 0;
    int64_t SortOrder = 0;
    std::string DisplayTitle;
    std::optional<std::string> ThumbPath;
    std::string MediaType;
};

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

}  // namespace mavlet::api
