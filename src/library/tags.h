// Tag categories, tag groups, tags and the tag links of media items, with the
// journal (action_log) and activity-feed rows that media changes leave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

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

// Journal row of an undoable change of a media item (object type "media");
// values are the decimal or path texts undo and redo read back.
Status logAction(db::Connection& conn, std::string_view action, int64_t mediaID,
                 const std::optional<std::string>& oldValue, const std::optional<std::string>& newValue);
// Activity-feed row about a media item.
Status logActivity(db::Connection& conn, std::string_view action, int64_t mediaID, std::string_view details);

// The edits below refuse a row the request names that does not exist (the
// edited row, a media item, a tag or a reference) by setting `refusal` to a
// text naming it ("tag not found", "parent tag not found", "tag group not
// found", "category not found", "media not found") and failing, so the
// caller's transaction rolls back. A reference of 0 stands for none.

// ---- categories ----
Result<std::vector<TagCategory>> ListTagCategories(db::Database& database);
// Placed after the last category.
Result<int64_t> CreateTagCategory(db::Database& database, const std::string& name,
                                  const std::optional<std::string>& color);
struct TagCategoryEdit {
    std::optional<std::string> Name, Color;
    std::optional<int64_t> SortOrder;
};
Status UpdateTagCategory(db::Connection& conn, int64_t id, const TagCategoryEdit& edit, std::string& refusal);
// Its groups stay, uncategorised.
Status DeleteTagCategory(db::Connection& conn, int64_t id, std::string& refusal);

// ---- tags ----
// The tags that are not person tags, by position and sort name.
struct TagListFilter {
    std::optional<int64_t> GroupID;
    bool TopLevelOnly = false;           // parent_id "null"
    std::optional<int64_t> ParentTagID;  // ignored with TopLevelOnly
};
Result<std::vector<Tag>> ListTags(db::Database& database, const TagListFilter& filter);
struct NewTag {
    std::string Name;
    std::optional<std::string> Color, Category, TextColor, Description;
    std::optional<int64_t> ParentTagID, TagGroupID;  // 0 stands for none
    bool IsPersonTag = false, Solid = false;
};
Result<int64_t> CreateTag(db::Connection& conn, const NewTag& tag, std::string& refusal);
// Absent fields stay; a reference of 0 detaches.
struct TagEdit {
    std::optional<std::string> Name, Color, Category, Description, TextColor;
    std::optional<int64_t> ParentTagID, TagGroupID, SortOrder;
    std::optional<bool> Solid;
};
Status UpdateTag(db::Connection& conn, int64_t id, const TagEdit& edit, std::string& refusal);
// The foreign keys remove its links and slots and detach its child tags.
Status DeleteTag(db::Connection& conn, int64_t id, std::string& refusal);
// Up to six coloured tags that often accompany the tags of the media item
// elsewhere.
Result<std::vector<CoTag>> TagCooccurrence(db::Database& database, int64_t mediaID);

// ---- groups ----
// The groups (of one category, when given), each with its tags.
Result<std::vector<TagGroup>> ListTagGroups(db::Database& database, std::optional<int64_t> categoryID);
struct NewTagGroup {
    std::string Name;
    int64_t Number = 0;
    bool IsRequired = false;
    std::optional<std::string> Color;
    std::optional<int64_t> CategoryID;  // 0 stands for none
};
Result<int64_t> CreateTagGroup(db::Connection& conn, const NewTagGroup& group, std::string& refusal);
struct TagGroupEdit {
    std::optional<std::string> Name, Color;
    std::optional<int64_t> Number, SortOrder, CategoryID;
    std::optional<bool> IsRequired;
};
Status UpdateTagGroup(db::Connection& conn, int64_t id, const TagGroupEdit& edit, std::string& refusal);
// Its tags and pennants stay, ungrouped.
Status DeleteTagGroup(db::Connection& conn, int64_t id, std::string& refusal);

// ---- the tags of one media item ----
Result<std::vector<Tag>> MediaTags(db::Database& database, int64_t mediaID);
// A new link is journalled; an existing one stays as it is (with its place),
// since undoing it would remove a link the user had made before. Either way
// the activity feed records the tagging.
Status AddMediaTag(db::Connection& conn, int64_t mediaID, int64_t tagID, std::string& refusal);
// Journalled only when a link was removed; a link that is not there is no failure.
Status RemoveMediaTag(db::Connection& conn, int64_t mediaID, int64_t tagID, std::string& refusal);
// The links take the places of their order in `tagIDs`.
Status ReorderMediaTags(db::Connection& conn, int64_t mediaID, const std::vector<int64_t>& tagIDs,
                        std::string& refusal);

}  // namespace mavlet::library
