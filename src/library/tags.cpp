/*
 * Keeps tags, their categories and groups, and the links between tags and media items. Tag reads
 * build their SQL with `tagSelect` and turn rows into tags with `readTag`, so the column list and
 * the reader form a pair. Edits and deletes first check that the rows they name exist, then write
 * on the caller's connection. Adding or removing a tag on an item also writes log rows on that
 * same connection, so the change and its log entries can share one transaction.
 */
#include "library/tags.h"

#include <map>

#include "db/writer.h"
#include "library/field_edits.h"

namespace mavlet::library {

namespace {

// `readTag` reads these columns by position, so a column added or moved here must be added or
// moved there. The text relies on the tags table having the alias `t`. The count covers all links,
// those to trashed media included.
constexpr std::string_view kTagColumns =
    "t.id, t.name, t.sort_name, t.color, t.category, t.parent_tag_id, t.aliases, t.description, t.tag_group_id, "
    "t.is_person_tag, t.solid, t.text_color, t.sort_order, t.created_at, "
    "(SELECT COUNT(*) FROM media_tags c WHERE c.tag_id = t.id)";

// Position inside its group, then the sort name or the name, byte by byte.
constexpr std::string_view kTagOrder = " ORDER BY COALESCE(t.sort_order, 999999), COALESCE(t.sort_name, t.name)";

Tag readTag(const db::Row& r) {
    Tag t;
    t.ID = r.int64(0);
    t.Name = r.text(1);
    t.SortName = r.optText(2);
    t.Color = r.optText(3);
    t.Category = r.optText(4);
    t.ParentTagID = r.optInt64(5);
    t.Aliases = r.optText(6);
    t.Description = r.optText(7);
    t.TagGroupID = r.optInt64(8);
    // NULL, or a number other than 1, reads as false; the same holds for `Solid` below.
    t.IsPersonTag = !r.isNull(9) && r.int64(9) == 1;
    t.Solid = !r.isNull(10) && r.int64(10) == 1;
    t.TextColor = r.optText(11);
    // A missing position reads as 0 here although `kTagOrder` sorts it as 999999. Take the order
    // from the list, not from this field.
    t.SortOrder = r.isNull(12) ? 0 : r.int64(12);
    t.CreatedAt = r.text(13);
    t.MediaCount = r.int64(14);
    return t;
}

// `from` must begin with a space and name the tags table as `t`, since it is appended directly to
// the column list.
std::string tagSelect(std::string_view from) {
    std::string sql = "SELECT ";
    sql += kTagColumns;
    sql += from;
    return sql;
}

}  // namespace

// ---- journal -------------------------------------------------------------------

Status logAction(db::Connection& conn, std::string_view action, int64_t mediaID,
                 const std::optional<std::string>& oldValue, const std::optional<std::string>& newValue) {
    // Holds the value before and after the action, so that it can be undone: an added tag has only
    // a new value, a removed one only an old value.
    auto r = conn.Exec(
        "INSERT INTO action_log (action, object_type, object_id, old_value, new_value) VALUES (?, 'media', ?, ?, ?)",
        action, mediaID, oldValue, newValue);
    if (!r) return r.error().wrap("action log");
    return OkStatus();
}

Status logActivity(db::Connection& conn, std::string_view action, int64_t mediaID, std::string_view details) {
    auto r = conn.Exec("INSERT INTO activity_log (action, object_type, object_id, details) VALUES (?, 'media', ?, ?)",
                       action, mediaID, details);
    if (!r) return r.error().wrap("activity log");
    return OkStatus();
}

// ---- tag categories --------------------------------------------------------------

Result<std::vector<TagCategory>> ListTagCategories(db::Database& database) {
    std::vector<TagCategory> list;
    // A category without a position sorts by its id; the id also settles equal positions.
    Status st = database.Query(
        "SELECT id, name, color, sort_order, created_at FROM tag_categories ORDER BY COALESCE(sort_order, id), id",
        [&](const db::Row& r) {
            list.push_back(TagCategory{r.int64(0), r.text(1), r.optText(2), r.optInt64(3), r.text(4)});
        });
    if (!st) return st.error();
    return list;
}

// The new category goes to the end: with a highest position of 4 it gets 5. In an empty table MAX
// is NULL, which counts as 0, so the first category gets 1.
Result<int64_t> CreateTagCategory(db::Database& database, const std::string& name,
                                  const std::optional<std::string>& color) {
    // One statement, so two creates at the same time cannot take the same place.
    return insertedID(
        database.Writer().Exec("INSERT INTO tag_categories (name, color, sort_order) "
                               "VALUES (?, ?, (SELECT COALESCE(MAX(sort_order), 0) + 1 FROM tag_categories))",
                               name, color));
}

namespace {

constexpr const char* kCategoryMissing = "category not found";
constexpr const char* kTagMissing = "tag not found";
constexpr const char* kGroupMissing = "tag group not found";

}  // namespace

Status UpdateTagCategory(db::Connection& conn, int64_t id, const TagCategoryEdit& edit, std::string& refusal) {
    if (Status s = requireRow(conn, "tag_categories", id, kCategoryMissing, refusal); !s) return s;
    FieldEdits u;
    u.text("name", edit.Name);
    u.text("color", edit.Color);
    u.integer("sort_order", edit.SortOrder);
    return u.apply(conn, "tag_categories", id);
}

Status DeleteTagCategory(db::Connection& conn, int64_t id, std::string& refusal) {
    if (Status s = requireRow(conn, "tag_categories", id, kCategoryMissing, refusal); !s) return s;
    // The groups of the category stay and lose only their reference. This runs before the delete,
    // so no group points at a missing category.
    if (auto r = conn.Exec("UPDATE tag_groups SET category_id = NULL WHERE category_id = ?", id); !r) return r.error();
    return statusOf(conn.Exec("DELETE FROM tag_categories WHERE id = ?", id));
}

// ---- tags ------------------------------------------------------------------------

Result<std::vector<Tag>> ListTags(db::Database& database, const TagListFilter& filter) {
    std::string sql = tagSelect(" FROM tags t WHERE t.is_person_tag = 0");
    // Values are collected in the order their placeholders are added to the SQL, because they are
    // bound by position below. A new condition must add both in the same step.
    std::vector<int64_t> args;
    if (filter.GroupID) {
        sql += " AND t.tag_group_id = ?";
        args.push_back(*filter.GroupID);
    }
    // `TopLevelOnly` wins: when it is set, a parent given in the filter is ignored.
    if (filter.TopLevelOnly) {
        sql += " AND t.parent_tag_id IS NULL";
    } else if (filter.ParentTagID) {
        sql += " AND t.parent_tag_id = ?";
        args.push_back(*filter.ParentTagID);
    }
    sql += kTagOrder;
    // The number of bound values varies with the filter, so the statement is prepared and stepped
    // by hand. It belongs to the leased connection; declared after the lease, it is destroyed
    // before it.
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    auto stmt = (*lease)->Prepare(sql);
    if (!stmt) return stmt.error();
    // SQL parameters count from 1, the vector from 0.
    for (size_t i = 0; i < args.size(); ++i) stmt->bind(static_cast<int>(i + 1), args[i]);
    std::vector<Tag> list;
    while (true) {
        auto more = stmt->step();
        if (!more) return more.error();
        if (!*more) return list;
        list.push_back(readTag(stmt->row()));
    }
}

Result<int64_t> CreateTag(db::Connection& conn, const NewTag& t, std::string& refusal) {
    // Both references are checked before the insert, and a 0 for either is stored as no reference.
    if (Status s = requireReference(conn, "tags", t.ParentTagID, "parent tag not found", refusal); !s) return s.error();
    if (Status s = requireReference(conn, "tag_groups", t.TagGroupID, kGroupMissing, refusal); !s) return s.error();
    return insertedID(conn.Exec(
        "INSERT INTO tags (name, color, category, parent_tag_id, description, tag_group_id, is_person_tag, solid, "
        "text_color) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        t.Name, t.Color, t.Category, storedReference(t.ParentTagID), t.Description, storedReference(t.TagGroupID),
        t.IsPersonTag, t.Solid, t.TextColor));
}

Status UpdateTag(db::Connection& conn, int64_t id, const TagEdit& edit, std::string& refusal) {
    // All three checks come before the edits are collected and applied, so a refused request has
    // changed nothing.
    if (Status s = requireRow(conn, "tags", id, kTagMissing, refusal); !s) return s;
    if (Status s = requireReference(conn, "tags", edit.ParentTagID, "parent tag not found", refusal); !s) return s;
    if (Status s = requireReference(conn, "tag_groups", edit.TagGroupID, kGroupMissing, refusal); !s) return s;
    FieldEdits u;
    u.text("name", edit.Name);
    u.text("color", edit.Color);
    u.text("category", edit.Category);
    u.reference("parent_tag_id", edit.ParentTagID);
    u.reference("tag_group_id", edit.TagGroupID);
    u.text("description", edit.Description);
    u.integer("sort_order", edit.SortOrder);
    u.flag("solid", edit.Solid);
    u.text("text_color", edit.TextColor);
    return u.apply(conn, "tags", id);
}

Status DeleteTag(db::Connection& conn, int64_t id, std::string& refusal) {
    if (Status s = requireRow(conn, "tags", id, kTagMissing, refusal); !s) return s;
    // Only the tag's own row is deleted here; what becomes of its media links and child tags rests
    // on the schema.
    return statusOf(conn.Exec("DELETE FROM tags WHERE id = ?", id));
}

// Suggests tags from items that share at least one tag with this one. Say the item has A and B, a
// second item A, B and C, and a third B, C and D. C then scores 2 and D scores 1, while A and B
// are left out as already present. A neighbour counts once however many tags it shares.
Result<std::vector<CoTag>> TagCooccurrence(db::Database& database, int64_t mediaID) {
    std::vector<CoTag> list;
    Status st = database.Query(
        "WITH own AS (SELECT tag_id FROM media_tags WHERE media_id = ?1), "
        "neighbours AS (SELECT DISTINCT media_id FROM media_tags "
        "  WHERE tag_id IN (SELECT tag_id FROM own) AND media_id != ?1) "
        "SELECT t.id, t.name, t.color, COALESCE(t.solid, 0), t.text_color, COUNT(*) AS score "
        "FROM media_tags mt JOIN tags t ON t.id = mt.tag_id "
        "WHERE mt.media_id IN (SELECT media_id FROM neighbours) AND mt.tag_id NOT IN (SELECT tag_id FROM own) "
        "GROUP BY t.id ORDER BY score DESC, t.id LIMIT 6",
        [&](const db::Row& r) {
            // The limit of 6 was applied in the SQL before this test, so the list can be shorter
            // even if more candidates exist.
            if (r.isNull(2)) return;  // a candidate without a colour is left out
            list.push_back(CoTag{r.int64(0), r.text(1), r.text(2), r.int64(3) == 1, r.optText(4), r.int64(5)});
        },
        mediaID);
    if (!st) return st.error();
    return list;
}

// ---- tag groups ------------------------------------------------------------------

Result<std::vector<TagGroup>> ListTagGroups(db::Database& database, std::optional<int64_t> categoryID) {
    std::string sql = "SELECT id, name, number, is_required, sort_order, color, category_id FROM tag_groups";
    if (categoryID) sql += " WHERE category_id = ?";
    sql += " ORDER BY COALESCE(sort_order, number), id";
    std::vector<TagGroup> groups;
    // Maps a group id to its index in `groups`. A pointer would not do, as the vector may move its
    // elements while it grows.
    std::map<int64_t, size_t> byID;
    auto addGroup = [&](const db::Row& r) {
        TagGroup g{r.int64(0),    r.text(1),    r.int64(2),    !r.isNull(3) && r.int64(3) == 1,
                   r.optInt64(4), r.optText(5), r.optInt64(6), {}};
        // The size before the push is the index the new group will get.
        byID[g.ID] = groups.size();
        groups.push_back(std::move(g));
    };
    // The placeholder is in the SQL only when a category is given, so the value may be bound only
    // then.
    Status st = categoryID ? database.Query(sql, addGroup, *categoryID) : database.Query(sql, addGroup);
    if (!st) return st.error();
    if (groups.empty()) return groups;

    // The tags of all groups in one query, person tags included.
    std::string tagSQL = tagSelect(" FROM tags t WHERE t.tag_group_id IS NOT NULL");
    tagSQL += kTagOrder;
    st = database.Query(tagSQL, [&](const db::Row& r) {
        Tag t = readTag(r);
        // The query leaves out tags without a group, so the optional holds a value here.
        auto g = byID.find(*t.TagGroupID);
        // The query reads the tags of all groups; those whose group was filtered out by category
        // find no entry and are dropped. Tags arrive in `kTagOrder`, so each group's list keeps
        // that order.
        if (g != byID.end()) groups[g->second].Tags.push_back(std::move(t));
    });
    if (!st) return st.error();
    return groups;
}

Result<int64_t> CreateTagGroup(db::Connection& conn, const NewTagGroup& g, std::string& refusal) {
    if (Status s = requireReference(conn, "tag_categories", g.CategoryID, kCategoryMissing, refusal); !s)
        return s.error();
    // The number is bound twice, as a new group's position starts out equal to its number.
    return insertedID(conn.Exec(
        "INSERT INTO tag_groups (name, number, is_required, sort_order, color, category_id) VALUES (?, ?, ?, ?, ?, ?)",
        g.Name, g.Number, g.IsRequired, g.Number, g.Color, storedReference(g.CategoryID)));
}

Status UpdateTagGroup(db::Connection& conn, int64_t id, const TagGroupEdit& edit, std::string& refusal) {
    if (Status s = requireRow(conn, "tag_groups", id, kGroupMissing, refusal); !s) return s;
    if (Status s = requireReference(conn, "tag_categories", edit.CategoryID, kCategoryMissing, refusal); !s) return s;
    FieldEdits u;
    u.text("name", edit.Name);
    u.integer("number", edit.Number);
    u.flag("is_required", edit.IsRequired);
    // Number and position are edited separately: changing the number alone does not move the
    // group.
    u.integer("sort_order", edit.SortOrder);
    u.text("color", edit.Color);
    u.reference("category_id", edit.CategoryID);
    return u.apply(conn, "tag_groups", id);
}

Status DeleteTagGroup(db::Connection& conn, int64_t id, std::string& refusal) {
    if (Status s = requireRow(conn, "tag_groups", id, kGroupMissing, refusal); !s) return s;
    // Tags and pennants let go of the group before its row is deleted. They stay themselves, only
    // without a group.
    if (auto r = conn.Exec("UPDATE tags SET tag_group_id = NULL WHERE tag_group_id = ?", id); !r) return r.error();
    if (auto r = conn.Exec("UPDATE pennants SET source_tag_group_id = NULL WHERE source_tag_group_id = ?", id); !r)
        return r.error();
    return statusOf(conn.Exec("DELETE FROM tag_groups WHERE id = ?", id));
}

// ---- tags of one media item -------------------------------------------------------

Result<std::vector<Tag>> MediaTags(db::Database& database, int64_t mediaID) {
    std::vector<Tag> list;
    // Person tags are included, unlike in ListTags.
    Status st = database.Query(
        tagSelect(" FROM tags t JOIN media_tags mt ON mt.tag_id = t.id WHERE mt.media_id = ? "
                  "ORDER BY COALESCE(t.sort_name, t.name)"),
        [&](const db::Row& r) { list.push_back(readTag(r)); }, mediaID);
    if (!st) return st.error();
    return list;
}

Status AddMediaTag(db::Connection& conn, int64_t mediaID, int64_t tagID, std::string& refusal) {
    if (Status s = requireRow(conn, "media", mediaID, "media not found", refusal); !s) return s;
    if (Status s = requireRow(conn, "tags", tagID, kTagMissing, refusal); !s) return s;
    auto r =
        conn.Exec("INSERT INTO media_tags (media_id, tag_id) VALUES (?, ?) ON CONFLICT DO NOTHING", mediaID, tagID);
    if (!r) return r.error();
    const std::string tag = std::to_string(tagID);
    // Adding a tag the item already has changes no row and writes no action entry, since undoing
    // it would remove a link that was there before. The activity entry below is written either
    // way.
    if (r->changes > 0) {
        if (Status s = logAction(conn, "add_tag", mediaID, std::nullopt, tag); !s) return s;
    }
    return logActivity(conn, "tag", mediaID, tag);
}

Status RemoveMediaTag(db::Connection& conn, int64_t mediaID, int64_t tagID, std::string& refusal) {
    if (Status s = requireRow(conn, "media", mediaID, "media not found", refusal); !s) return s;
    if (Status s = requireRow(conn, "tags", tagID, kTagMissing, refusal); !s) return s;
    auto r = conn.Exec("DELETE FROM media_tags WHERE media_id = ? AND tag_id = ?", mediaID, tagID);
    if (!r) return r.error();
    if (r->changes == 0) return OkStatus();  // nothing removed, nothing to undo
    // The id goes in as the old value with no new one, the mirror image of the entry AddMediaTag
    // writes.
    return logAction(conn, "remove_tag", mediaID, std::to_string(tagID), std::nullopt);
}

Status ReorderMediaTags(db::Connection& conn, int64_t mediaID, const std::vector<int64_t>& tagIDs,
                        std::string& refusal) {
    if (Status s = requireRow(conn, "media", mediaID, "media not found", refusal); !s) return s;
    // Positions are the indexes in the list, from 0. A repeated id ends at its last index: 9, 4, 9
    // gives 4 position 1 and 9 position 2. An id not linked to the item matches no row and is
    // passed over, and linked tags missing from the list keep their old position.
    for (size_t i = 0; i < tagIDs.size(); ++i) {
        auto r = conn.Exec("UPDATE media_tags SET sort_order = ? WHERE media_id = ? AND tag_id = ?",
                           static_cast<int64_t>(i), mediaID, tagIDs[i]);
        // Updates already made are not undone here, so a caller that needs all or nothing must run
        // this in a transaction.
        if (!r) return r.error();
    }
    return OkStatus();
}

}  // namespace mavlet::library
