// Tag categories, tag groups, tags and the tag links of one media item, with
// the journal (action_log) and activity-feed rows that tag changes leave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "db/db.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/result.h"

namespace mavlet::api {

struct TagCategory {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Color;
    std::optional<int64_t> SortOrder;
    std::string CreatedAt;
};

struct Tag {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> SortName;
    std::optional<std::string> Color;
    std::optional<std::string> Category;
    std::optional<int64_t> ParentTagID;
    std::optional<std::string> Aliases;
    std::optional<std::string> Description;
    std::optional<int64_t> TagGroupID;
    bool IsPersonTag = false;
    bool Solid = false;
    std::optional<std::string> TextColor;
    int64_t SortOrder = 0;
    std::string CreatedAt;
    int64_t MediaCount = 0;
};

struct TagGroup {
    int64_t ID = 0;
    std::string Name;
    int64_t Number = 0;
    bool IsRequired = false;
    std::optional<int64_t> SortOrder;
    std::optional<std::string> Color;
    std::optional<int64_t> CategoryID;
    std::vector<Tag> Tags;  // left out of the JSON when empty
};

// A tag suggested for a media item by how often it occurs beside its tags.
struct CoTag {
    int64_t ID = 0;
    std::string Name;
    std::string Color;
    bool Solid = false;
    std::optional<std::string> TextColor;
    int64_t Score = 0;
};

ordered_json toJSON(const TagCategory& c);
ordered_json toJSON(const Tag& t);
ordered_json toJSON(const TagGroup& g);
ordered_json toJSON(const CoTag& t);

// Journal row of an undoable change of a media item (object type "media");
// values are the decimal or path texts undo and redo read back.
Status logAction(db::Connection& conn, std::string_view action, int64_t mediaID,
                 const std::optional<std::string>& oldValue, const std::optional<std::string>& newValue);
// Activity-feed row about a media item.
Status logActivity(db::Connection& conn, std::string_view action, int64_t mediaID, std::string_view details);

// Tag categories.
void ListTagCategories(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w);

// Tags.
void ListTags(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteTag(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/tags/cooccurrence/{id}: up to six tags that often accompany the
// tags of media item {id} elsewhere.
void TagCooccurrence(Handler& h, http::Request& req, http::ResponseWriter& w);

// Tag groups.
void ListTagGroups(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w);

// Tags of one media item.
void GetMediaTags(Handler& h, http::Request& req, http::ResponseWriter& w);
void AddMediaTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void RemoveMediaTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void ReorderMediaTags(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
