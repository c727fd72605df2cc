// Studios (the maker of a media item, with a parent studio) and media groups
// (series, playlists, collections, albums) with their ordered members.
//
// The writes refuse a row the request names that does not exist by setting
// `refusal` to a text naming it ("studio not found", "parent studio not
// found", "group not found", "parent group not found", "media not found",
// "member not found") and failing, so the caller's transaction rolls back. A
// reference of 0 stands for none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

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

// ---- studios ----
// By name, then id.
Result<std::vector<Studio>> ListStudios(db::Database& database);
// Whether a studio's URL may be stored: empty (none), or an http:// or
// https:// address (either in any case) with a host and no blank or control
// character, so no page can make a script (javascript:, data:) of it.
bool IsWebAddress(std::string_view url);
struct NewStudio {
    std::string Name;
    std::optional<std::string> URL, Description, LogoPath;
    std::optional<int64_t> ParentStudioID;
};
Result<int64_t> CreateStudio(db::Connection& conn, const NewStudio& studio, std::string& refusal);
// Absent fields stay.
struct StudioEdit {
    std::optional<std::string> Name, URL, Description, LogoPath;
    std::optional<int64_t> ParentStudioID;
};
Status UpdateStudio(db::Connection& conn, int64_t id, const StudioEdit& edit, std::string& refusal);
// Its media lose their studio; child studios lose their parent through the schema.
Status DeleteStudio(db::Connection& conn, int64_t id, std::string& refusal);
// None (or 0) clears the item's studio.
Status AssignMediaStudio(db::Connection& conn, int64_t mediaID, const std::optional<int64_t>& studioID,
                         std::string& refusal);

// ---- media groups ----
// By name, then id.
Result<std::vector<MediaGroup>> ListGroups(db::Database& database);
// The group type is one of the four kinds; the caller checks it.
struct NewGroup {
    std::string Name, GroupType;
    std::optional<std::string> Description, CoverPath;
    std::optional<int64_t> ParentGroupID;
};
Result<int64_t> CreateGroup(db::Connection& conn, const NewGroup& group, std::string& refusal);
struct GroupEdit {
    std::optional<std::string> Name, GroupType, Description, CoverPath;
    std::optional<int64_t> ParentGroupID;
};
Status UpdateGroup(db::Connection& conn, int64_t id, const GroupEdit& edit, std::string& refusal);
// The member media stay; child groups lose their parent through the schema.
Status DeleteGroup(db::Connection& conn, int64_t id, std::string& refusal);
// In member order, then by title; an unknown group has none.
Result<std::vector<GroupMember>> ListGroupMembers(db::Database& database, int64_t groupID);
// An existing member keeps its position.
Status AddGroupMember(db::Connection& conn, int64_t groupID, int64_t mediaID, int64_t sortOrder, std::string& refusal);
// The items of `mediaIDs` that are no members yet join the group in the
// order given, at positions from `firstSortOrder` on (none: after the
// group's last member); members keep their place, a repeated id counts once.
// The ids added. A missing group or item ("media not found: <id>") refuses
// the whole list.
Result<std::vector<int64_t>> AddGroupMembers(db::Connection& conn, int64_t groupID,
                                             const std::vector<int64_t>& mediaIDs,
                                             std::optional<int64_t> firstSortOrder, std::string& refusal);
// A group that holds a media item, with the item's place in its member order
// (from 1).
struct GroupPlace {
    MediaGroup Group;
    int64_t Position = 0;
};
// The groups of one media item by name, then id; none when the item has no row.
Result<std::optional<std::vector<GroupPlace>>> ListMediaGroups(db::Database& database, int64_t mediaID);
// A media item that is no member changes nothing.
Status RemoveGroupMember(db::Connection& conn, int64_t groupID, int64_t mediaID, std::string& refusal);
// Refused with "member not found" when the item is no member of the group.
Status SetGroupMemberOrder(db::Connection& conn, int64_t groupID, int64_t mediaID, int64_t sortOrder,
                           std::string& refusal);

}  // namespace mavlet::library
