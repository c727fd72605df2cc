#include "api/library/tags.h"

#include <map>
#include <variant>

#include "api/core/or_null.h"

namespace mavlet::api {
namespace {

// An optional numeric path or query value: not a decimal integer reads as 0,
// which matches no row.
int64_t idOrZero(std::string_view text) { return parseID(text).value_or(0); }

// ---- field-by-field edits --------------------------------------------------

using Value = std::variant<db::Null, int64_t, std::string>;

// The present fields of an edit body, in the order of the request record. An
// absent or null field is not listed and leaves its column as it is.
class FieldUpdates {
public:
    void text(const char* column, const std::optional<std::string>& v) {
        if (v) fields_.push_back({column, *v});
    }
    void integer(const char* column, const std::optional<int64_t>& v) {
        if (v) fields_.push_back({column, *v});
    }
    // A reference id of 0 detaches (NULL).
    void reference(const char* column, const std::optional<int64_t>& v) {
        if (v) fields_.push_back({column, *v == 0 ? Value(db::Null{}) : Value(*v)});
    }
    void flag(const char* column, const std::optional<bool>& v) {
        if (v) fields_.push_back({column, int64_t(*v ? 1 : 0)});
    }

    // One UPDATE per field, all in one transaction: either every field is
    // written or, on a failure, none. `table` and the columns are literals.
    Status apply(db::Database& database, const char* table, int64_t id) const {
        if (fields_.empty()) return OkStatus();
        return database.Transaction([&](db::Connection& conn) -> Status {
            for (const auto& f : fields_) {
                std::string sql = std::string("UPDATE ") + table + " SET " + f.column + " = ? WHERE id = ?";
                auto st = conn.Prepare(sql);
                if (!st) return st.error();
                std::visit([&](const auto& v) { st->bind(1, v); }, f.value);
                st->bind(2, id);
                if (auto r = st->step(); !r) return r.error().wrap(std::string("update ") + f.column);
            }
            return OkStatus();
        });
    }

private:
    struct Field {
        const char* column;
        Value value;
    };
    std::vector<Field> fields_;
};

// ---- reading rows ------------------------------------------------------------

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
    t.IsPersonTag = !r.isNull(9) && r.int64(9) == 1;
    t.Solid = !r.isNull(10) && r.int64(10) == 1;
    t.TextColor = r.optText(11);
    t.SortOrder = r.isNull(12) ? 0 : r.int64(12);
    t.CreatedAt = r.text(13);
    t.MediaCount = r.int64(14);
    return t;
}

template <typename... A>
Result<ordered_json> queryTags(db::Database& database, const std::string& sql, A&&... args) {
    ordered_json list = ordered_json::array();
    Status st = database.Query(sql, [&](const db::Row& r) { list.push_back(toJSON(readTag(r))); },
                               std::forward<A>(args)...);
    if (!st) return st.error();
    return list;
}

void replyCreated(http::ResponseWriter& w, int64_t id) { writeJSON(w, {{"id", id}, {"status", "created"}}); }

}  // namespace

// ---- JSON forms ----------------------------------------------------------------

ordered_json toJSON(const TagCategory& c) {
    ordered_json j;
    j["id"] = c.ID;
    j["name"] = c.Name;
    j["color"] = orNull(c.Color);
    j["sort_order"] = orNull(c.SortOrder);
    j["created_at"] = c.CreatedAt;
    return j;
}

ordered_json toJSON(const Tag& t) {
    ordered_json j;
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["sort_name"] = orNull(t.SortName);
    j["color"] = orNull(t.Color);
    j["category"] = orNull(t.Category);
    j["parent_tag_id"] = orNull(t.ParentTagID);
    j["aliases"] = orNull(t.Aliases);
    j["description"] = orNull(t.Description);
    j["tag_group_id"] = orNull(t.TagGroupID);
    j["is_person_tag"] = t.IsPersonTag;
    j["solid"] = t.Solid;
    j["text_color"] = orNull(t.TextColor);
    j["sort_order"] = t.SortOrder;
    j["created_at"] = t.CreatedAt;
    j["media_count"] = t.MediaCount;
    return j;
}

ordered_json toJSON(const TagGroup& g) {
    ordered_json j;
    j["id"] = g.ID;
    j["name"] = g.Name;
    j["number"] = g.Number;
    j["is_required"] = g.IsRequired;
    j["sort_order"] = orNull(g.SortOrder);
    j["color"] = orNull(g.Color);
    j["category_id"] = orNull(g.CategoryID);
    if (!g.Tags.empty()) {
        ordered_json tags = ordered_json::array();
        for (const auto& t : g.Tags) tags.push_back(toJSON(t));
        j["tags"] = std::move(tags);
    }
    return j;
}

ordered_json toJSON(const CoTag& t) {
    ordered_json j;
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["color"] = t.Color;
    j["solid"] = t.Solid;
    j["text_color"] = orNull(t.TextColor);
    j["score"] = t.Score;
    return j;
}

// ---- journal -------------------------------------------------------------------

Status logAction(db::Connection& conn, std::string_view action, int64_t mediaID,
                 const std::optional<std::string>& oldValue, const std::optional<std::string>& newValue) {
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

void ListTagCategories(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, name, color, sort_order, created_at FROM tag_categories ORDER BY COALESCE(sort_order, id), id",
        [&](const db::Row& r) {
            list.push_back(toJSON(TagCategory{r.int64(0), r.text(1), r.optText(2), r.optInt64(3), r.text(4)}));
        });
    if (!st) return w.error(500, st.error().message);
    writeJSON(w, list);
}

void CreateTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name;
    std::optional<std::string> color;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name).get("color", color); })) return;
    if (name.empty()) return w.error(400, "name required");
    // One statement, so two creates at the same time cannot take the same place.
    auto r = h.db->Exec(
        "INSERT INTO tag_categories (name, color, sort_order) "
        "VALUES (?, ?, (SELECT COALESCE(MAX(sort_order), 0) + 1 FROM tag_categories))",
        name, color);
    if (!r) return w.error(500, r.error().message);
    replyCreated(w, r->lastInsertId);
}

void UpdateTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> name, color;
    std::optional<int64_t> sortOrder;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name).get("color", color).get("sort_order", sortOrder); }))
        return;
    FieldUpdates u;
    u.text("name", name);
    u.text("color", color);
    u.integer("sort_order", sortOrder);
    if (Status st = u.apply(*h.db, "tag_categories", *id); !st) return internalError(w, "UpdateTagCategory", st.error());
    replyStatus(w, "updated");
}

void DeleteTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The groups stay, uncategorised.
    Status st = h.db->Transaction([&](db::Connection& conn) -> Status {
        if (auto r = conn.Exec("UPDATE tag_groups SET category_id = NULL WHERE category_id = ?", *id); !r)
            return r.error();
        if (auto r = conn.Exec("DELETE FROM tag_categories WHERE id = ?", *id); !r) return r.error();
        return OkStatus();
    });
    if (!st) return internalError(w, "DeleteTagCategory", st.error());
    replyStatus(w, "deleted");
}

// ---- tags ------------------------------------------------------------------------

void ListTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string sql = "SELECT ";
    sql += kTagColumns;
    sql += " FROM tags t WHERE t.is_person_tag = 0";
    std::vector<int64_t> args;
    if (std::string group = req.query("group_id"); !group.empty()) {
        sql += " AND t.tag_group_id = ?";
        args.push_back(idOrZero(group));
    }
    if (std::string parent = req.query("parent_id"); !parent.empty()) {
        if (parent == "null") {
            sql += " AND t.parent_tag_id IS NULL";
        } else {
            sql += " AND t.parent_tag_id = ?";
            args.push_back(idOrZero(parent));
        }
    }
    sql += kTagOrder;
    ordered_json list = ordered_json::array();
    auto st = h.db->Acquire();
    if (!st) return internalError(w, "ListTags", st.error());
    auto stmt = (*st)->Prepare(sql);
    if (!stmt) return internalError(w, "ListTags", stmt.error());
    for (size_t i = 0; i < args.size(); ++i) stmt->bind(static_cast<int>(i + 1), args[i]);
    while (true) {
        auto more = stmt->step();
        if (!more) return internalError(w, "ListTags", more.error());
        if (!*more) break;
        list.push_back(toJSON(readTag(stmt->row())));
    }
    writeJSON(w, list);
}

void CreateTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name;
    std::optional<std::string> color, category, textColor, description;
    std::optional<int64_t> parentTagID, tagGroupID;
    bool isPersonTag = false, solid = false;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("color", color).get("category", category).get("text_color", textColor);
            f.get("description", description).get("parent_tag_id", parentTagID).get("tag_group_id", tagGroupID);
            f.get("is_person_tag", isPersonTag).get("solid", solid);
        }))
        return;
    if (name.empty()) return w.error(400, "name required");
    // Only the edit routes read a reference of 0 as "none"; here 0 is stored as
    // given and, naming no row, fails on the foreign key.
    auto r = h.db->Exec(
        "INSERT INTO tags (name, color, category, parent_tag_id, description, tag_group_id, is_person_tag, solid, "
        "text_color) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        name, color, category, parentTagID, description, tagGroupID, isPersonTag, solid, textColor);
    if (!r) return internalError(w, "CreateTag", r.error());
    replyCreated(w, r->lastInsertId);
}

void UpdateTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> name, color, category, description, textColor;
    std::optional<int64_t> parentTagID, tagGroupID, sortOrder;
    std::optional<bool> solid;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("color", color).get("category", category).get("description", description);
            f.get("text_color", textColor).get("parent_tag_id", parentTagID).get("tag_group_id", tagGroupID);
            f.get("sort_order", sortOrder).get("solid", solid);
        }))
        return;
    FieldUpdates u;
    u.text("name", name);
    u.text("color", color);
    u.text("category", category);
    u.reference("parent_tag_id", parentTagID);
    u.reference("tag_group_id", tagGroupID);
    u.text("description", description);
    u.integer("sort_order", sortOrder);
    u.flag("solid", solid);
    u.text("text_color", textColor);
    if (Status st = u.apply(*h.db, "tags", *id); !st) return internalError(w, "UpdateTag", st.error());
    replyStatus(w, "updated");
}

void DeleteTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The foreign keys remove its links and slots and detach its child tags.
    if (auto r = h.db->Exec("DELETE FROM tags WHERE id = ?", *id); !r) return internalError(w, "DeleteTag", r.error());
    replyStatus(w, "deleted");
}

void TagCooccurrence(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "WITH own AS (SELECT tag_id FROM media_tags WHERE media_id = ?1), "
        "neighbours AS (SELECT DISTINCT media_id FROM media_tags "
        "  WHERE tag_id IN (SELECT tag_id FROM own) AND media_id != ?1) "
        "SELECT t.id, t.name, t.color, COALESCE(t.solid, 0), t.text_color, COUNT(*) AS score "
        "FROM media_tags mt JOIN tags t ON t.id = mt.tag_id "
        "WHERE mt.media_id IN (SELECT media_id FROM neighbours) AND mt.tag_id NOT IN (SELECT tag_id FROM own) "
        "GROUP BY t.id ORDER BY score DESC, t.id LIMIT 6",
        [&](const db::Row& r) {
            if (r.isNull(2)) return;  // a candidate without a colour is left out
            list.push_back(toJSON(CoTag{r.int64(0), r.text(1), r.text(2), r.int64(3) == 1, r.optText(4), r.int64(5)}));
        },
        *id);
    if (!st) return internalError(w, "TagCooccurrence", st.error());
    writeJSON(w, list);
}

// ---- tag groups ------------------------------------------------------------------

void ListTagGroups(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string sql = "SELECT id, name, number, is_required, sort_order, color, category_id FROM tag_groups";
    std::optional<int64_t> category;
    if (std::string c = req.query("category_id"); !c.empty()) {
        sql += " WHERE category_id = ?";
        category = idOrZero(c);
    }
    sql += " ORDER BY COALESCE(sort_order, number), id";
    std::vector<TagGroup> groups;
    std::map<int64_t, size_t> byID;
    auto addGroup = [&](const db::Row& r) {
        TagGroup g{r.int64(0),    r.text(1),    r.int64(2),    !r.isNull(3) && r.int64(3) == 1,
                   r.optInt64(4), r.optText(5), r.optInt64(6), {}};
        byID[g.ID] = groups.size();
        groups.push_back(std::move(g));
    };
    Status st = category ? h.db->Query(sql, addGroup, *category) : h.db->Query(sql, addGroup);
    if (!st) return internalError(w, "ListTagGroups", st.error());

    // The tags of all groups in one query, person tags included.
    std::string tagSQL = "SELECT ";
    tagSQL += kTagColumns;
    tagSQL += " FROM tags t WHERE t.tag_group_id IS NOT NULL";
    tagSQL += kTagOrder;
    if (!groups.empty()) {
        st = h.db->Query(tagSQL, [&](const db::Row& r) {
            Tag t = readTag(r);
            auto g = byID.find(*t.TagGroupID);
            if (g != byID.end()) groups[g->second].Tags.push_back(std::move(t));
        });
        if (!st) return internalError(w, "ListTagGroups", st.error());
    }
    ordered_json list = ordered_json::array();
    for (const auto& g : groups) list.push_back(toJSON(g));
    writeJSON(w, list);
}

void CreateTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name;
    int64_t number = 0;
    bool isRequired = false;
    std::optional<std::string> color;
    std::optional<int64_t> categoryID;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("number", number).get("is_required", isRequired).get("color", color);
            f.get("category_id", categoryID);
        }))
        return;
    if (name.empty()) return w.error(400, "name required");
    // A category of 0, like a missing one, fails on the foreign key.
    auto r = h.db->Exec(
        "INSERT INTO tag_groups (name, number, is_required, sort_order, color, category_id) VALUES (?, ?, ?, ?, ?, ?)",
        name, number, isRequired, number, color, categoryID);
    if (!r) return internalError(w, "CreateTagGroup", r.error());
    replyCreated(w, r->lastInsertId);
}

void UpdateTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> name, color;
    std::optional<int64_t> number, sortOrder, categoryID;
    std::optional<bool> isRequired;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("color", color).get("number", number).get("sort_order", sortOrder);
            f.get("category_id", categoryID).get("is_required", isRequired);
        }))
        return;
    FieldUpdates u;
    u.text("name", name);
    u.integer("number", number);
    u.flag("is_required", isRequired);
    u.integer("sort_order", sortOrder);
    u.text("color", color);
    u.reference("category_id", categoryID);
    if (Status st = u.apply(*h.db, "tag_groups", *id); !st) return internalError(w, "UpdateTagGroup", st.error());
    replyStatus(w, "updated");
}

void DeleteTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Its tags and pennants stay, ungrouped.
    Status st = h.db->Transaction([&](db::Connection& conn) -> Status {
        if (auto r = conn.Exec("UPDATE tags SET tag_group_id = NULL WHERE tag_group_id = ?", *id); !r)
            return r.error();
        if (auto r = conn.Exec("UPDATE pennants SET source_tag_group_id = NULL WHERE source_tag_group_id = ?", *id); !r)
            return r.error();
        if (auto r = conn.Exec("DELETE FROM tag_groups WHERE id = ?", *id); !r) return r.error();
        return OkStatus();
    });
    if (!st) return internalError(w, "DeleteTagGroup", st.error());
    replyStatus(w, "deleted");
}

// ---- tags of one media item -------------------------------------------------------

void GetMediaTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::string sql = "SELECT ";
    sql += kTagColumns;
    sql += " FROM tags t JOIN media_tags mt ON mt.tag_id = t.id WHERE mt.media_id = ? ORDER BY COALESCE(t.sort_name, t.name)";
    auto list = queryTags(*h.db, sql, *id);
    if (!list) return internalError(w, "GetMediaTags", list.error());
    writeJSON(w, *list);
}

void AddMediaTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t tagID = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); })) return;
    // An existing link stays as it is (with its place) and is not journalled:
    // undoing such a row would remove a link the user had made before.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto r = conn.Exec("INSERT INTO media_tags (media_id, tag_id) VALUES (?, ?) ON CONFLICT DO NOTHING", *id, tagID);
        if (!r) return r.error();
        const std::string tag = std::to_string(tagID);
        if (r->changes > 0) {
            if (Status s = logAction(conn, "add_tag", *id, std::nullopt, tag); !s) return s;
        }
        return logActivity(conn, "tag", *id, tag);
    });
    if (!st) return internalError(w, "AddMediaTag", st.error());
    replyStatus(w, "tagged");
}

void RemoveMediaTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto tagID = parseID(req.pathParam("tagId"));
    if (!tagID) return w.error(400, "invalid tag id");
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto r = conn.Exec("DELETE FROM media_tags WHERE media_id = ? AND tag_id = ?", *id, *tagID);
        if (!r) return r.error();
        if (r->changes == 0) return OkStatus();  // nothing removed, nothing to undo
        return logAction(conn, "remove_tag", *id, std::to_string(*tagID), std::nullopt);
    });
    if (!st) return internalError(w, "RemoveMediaTag", st.error());
    replyStatus(w, "untagged");
}

void ReorderMediaTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::vector<int64_t> tagIDs;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("tag_ids", tagIDs); })) return;
    Status st = h.db->Transaction([&](db::Connection& conn) -> Status {
        for (size_t i = 0; i < tagIDs.size(); ++i) {
            auto r = conn.Exec("UPDATE media_tags SET sort_order = ? WHERE media_id = ? AND tag_id = ?",
                               static_cast<int64_t>(i), *id, tagIDs[i]);
            if (!r) return r.error();
        }
        return OkStatus();
    });
    if (!st) return internalError(w, "ReorderMediaTags", st.error());
    replyStatus(w, "ok");
}

}  // namespace mavlet::api
