/*
 * Serves the tag routes: it reads ids, query filters and JSON bodies, calls the library component,
 * and shapes the rows it returns as JSON. Lists are read straight from *h.db, while nearly all
 * changes run inside writeOr404 or createOr404, which give the library call a connection and a
 * refusal string. Handlers check in a fixed order, path id, body, required name, and stop at the
 * first failure, because the helper that failed has already replied. After writeOr404 the handler
 * sends the success status itself, and only on true; createOr404 leaves nothing more to send.
 */
#include "api/library/tags.h"

#include "api/core/or_null.h"
#include "api/core/write_or_404.h"

namespace mavlet::api {
namespace {

// An optional numeric path or query value: not a decimal integer reads as 0,
// which matches no row.
int64_t idOrZero(std::string_view text) { return parseID(text).value_or(0); }

}  // namespace

// ---- JSON forms ----------------------------------------------------------------

ordered_json toJSON(const library::TagCategory& c) {
    // Keys appear in the reply in the order they are assigned. Here color and sort_order may be
    // null; the other keys carry plain values.
    ordered_json j;
    j["id"] = c.ID;
    j["name"] = c.Name;
    j["color"] = orNull(c.Color);
    j["sort_order"] = orNull(c.SortOrder);
    j["created_at"] = c.CreatedAt;
    return j;
}

// Used for the tag list and also for the tags nested in a tag group, so a change to these keys
// reaches both replies.
ordered_json toJSON(const library::Tag& t) {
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

ordered_json toJSON(const library::TagGroup& g) {
    ordered_json j;
    j["id"] = g.ID;
    j["name"] = g.Name;
    j["number"] = g.Number;
    j["is_required"] = g.IsRequired;
    j["sort_order"] = orNull(g.SortOrder);
    j["color"] = orNull(g.Color);
    j["category_id"] = orNull(g.CategoryID);
    // The key is left out when the group holds no tags, so a client has to read a missing "tags"
    // as an empty list. The nested call uses the overload for Tag.
    if (!g.Tags.empty()) j["tags"] = listJSON(g.Tags, toJSON);
    return j;
}

// A narrower form than that of Tag, with a score in place of the category, parent and count
// fields.
ordered_json toJSON(const library::CoTag& t) {
    ordered_json j;
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["color"] = t.Color;
    j["solid"] = t.Solid;
    j["text_color"] = orNull(t.TextColor);
    j["score"] = t.Score;
    return j;
}

// ---- tag categories --------------------------------------------------------------

void ListTagCategories(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto list = library::ListTagCategories(*h.db);
    // Listing and creating categories answer a failure with the database's own text; the other
    // direct reads below go through internalError with the route's name.
    if (!list) return w.error(500, list.error().message);
    writeJSON(w, listJSON(*list, toJSON));
}

void CreateTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name;
    std::optional<std::string> color;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name).get("color", color); })) return;
    if (name.empty()) return w.error(400, "name required");
    // Runs directly on *h.db: a new category names no other row, so there is no refusal to pass
    // back, and any failure is a 500.
    auto id = library::CreateTagCategory(*h.db, name, color);
    if (!id) return w.error(500, id.error().message);
    replyCreated(w, *id);
}

void UpdateTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    library::TagCategoryEdit edit;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", edit.Name).get("color", edit.Color).get("sort_order", edit.SortOrder);
        }))
        return;
    // The name passed here labels the route for writeOr404, taking the place of an error callback.
    // The lambda borrows id and edit, which outlive the call.
    bool done = writeOr404(h, w, "UpdateTagCategory", [&](db::Connection& conn, std::string& refusal) {
        return library::UpdateTagCategory(conn, *id, edit, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void DeleteTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = writeOr404(h, w, "DeleteTagCategory", [&](db::Connection& conn, std::string& refusal) {
        return library::DeleteTagCategory(conn, *id, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

// ---- tags ------------------------------------------------------------------------

void ListTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    library::TagListFilter filter;
    // An absent or empty parameter leaves the filter unset. Text that is no number still sets it,
    // to 0, so group_id=abc gives an empty list and not every tag.
    if (std::string group = req.query("group_id"); !group.empty()) filter.GroupID = idOrZero(group);
    if (std::string parent = req.query("parent_id"); !parent.empty()) {
        // The literal text "null" asks for tags without a parent. It must be tested before the
        // conversion, which would turn it into 0 and match nothing. So parent_id=null lists the
        // top level and parent_id=5 the children of tag 5; either can be combined with group_id.
        if (parent == "null")
            filter.TopLevelOnly = true;
        else
            filter.ParentTagID = idOrZero(parent);
    }
    auto list = library::ListTags(*h.db, filter);
    if (!list) return internalError(w, "ListTags", list.error());
    writeJSON(w, listJSON(*list, toJSON));
}

void CreateTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    library::NewTag tag;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", tag.Name).get("color", tag.Color).get("category", tag.Category);
            f.get("text_color", tag.TextColor).get("description", tag.Description);
            f.get("parent_tag_id", tag.ParentTagID).get("tag_group_id", tag.TagGroupID);
            f.get("is_person_tag", tag.IsPersonTag).get("solid", tag.Solid);
        }))
        return;
    // Catches both a missing name and an empty one, before any write starts.
    if (tag.Name.empty()) return w.error(400, "name required");
    // Sends the reply for success as well as for failure, so nothing may be written to w after it.
    createOr404(h, w, "CreateTag",
                [&](db::Connection& conn, std::string& refusal) { return library::CreateTag(conn, tag, refusal); });
}

void UpdateTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    library::TagEdit edit;
    // The accepted keys differ from those of CreateTag: sort_order can be set only here, and
    // is_person_tag only at creation. A key that is not read here has no effect on the edit.
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", edit.Name).get("color", edit.Color).get("category", edit.Category);
            f.get("description", edit.Description).get("text_color", edit.TextColor);
            f.get("parent_tag_id", edit.ParentTagID).get("tag_group_id", edit.TagGroupID);
            f.get("sort_order", edit.SortOrder).get("solid", edit.Solid);
        }))
        return;
    bool done = writeOr404(h, w, "UpdateTag", [&](db::Connection& conn, std::string& refusal) {
        return library::UpdateTag(conn, *id, edit, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void DeleteTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = writeOr404(h, w, "DeleteTag", [&](db::Connection& conn, std::string& refusal) {
        return library::DeleteTag(conn, *id, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

void TagCooccurrence(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The id is that of a media item, not of a tag, although the route lies under tags.
    auto list = library::TagCooccurrence(*h.db, *id);
    if (!list) return internalError(w, "TagCooccurrence", list.error());
    writeJSON(w, listJSON(*list, toJSON));
}

// ---- tag groups ------------------------------------------------------------------

void ListTagGroups(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Stays empty without a category_id, which the library can tell apart from a category. A value
    // such as "abc" becomes 0 and so names no category.
    std::optional<int64_t> category;
    if (std::string c = req.query("category_id"); !c.empty()) category = idOrZero(c);
    auto groups = library::ListTagGroups(*h.db, category);
    if (!groups) return internalError(w, "ListTagGroups", groups.error());
    writeJSON(w, listJSON(*groups, toJSON));
}

void CreateTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    library::NewTagGroup group;
    // sort_order is not read at creation; it can be set afterwards through UpdateTagGroup.
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", group.Name).get("number", group.Number).get("is_required", group.IsRequired);
            f.get("color", group.Color).get("category_id", group.CategoryID);
        }))
        return;
    if (group.Name.empty()) return w.error(400, "name required");
    createOr404(h, w, "CreateTagGroup", [&](db::Connection& conn, std::string& refusal) {
        return library::CreateTagGroup(conn, group, refusal);
    });
}

void UpdateTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    library::TagGroupEdit edit;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", edit.Name).get("color", edit.Color).get("number", edit.Number);
            f.get("sort_order", edit.SortOrder).get("category_id", edit.CategoryID).get("is_required", edit.IsRequired);
        }))
        return;
    // The edit goes to the library whole, so its fields are stored or refused in a single call.
    bool done = writeOr404(h, w, "UpdateTagGroup", [&](db::Connection& conn, std::string& refusal) {
        return library::UpdateTagGroup(conn, *id, edit, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void DeleteTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = writeOr404(h, w, "DeleteTagGroup", [&](db::Connection& conn, std::string& refusal) {
        return library::DeleteTagGroup(conn, *id, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

// ---- tags of one media item -------------------------------------------------------

void GetMediaTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // There is no 404 branch here: the handler answers whatever list the library gives for the id.
    auto list = library::MediaTags(*h.db, *id);
    if (!list) return internalError(w, "GetMediaTags", list.error());
    writeJSON(w, listJSON(*list, toJSON));
}

void AddMediaTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Stays 0 when the body has no tag_id; the library call then decides on that value.
    int64_t tagID = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("tag_id", tagID); })) return;
    bool done = writeOr404(h, w, "AddMediaTag", [&](db::Connection& conn, std::string& refusal) {
        return library::AddMediaTag(conn, *id, tagID, refusal);
    });
    if (done) replyStatus(w, "tagged");
}

void RemoveMediaTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Both ids come from the path, so no body is read. Unlike the query filters, a malformed id is
    // refused with 400 instead of being read as 0: the client learns of the mistake before a write
    // starts.
    auto tagID = parseID(req.pathParam("tagId"));
    if (!tagID) return w.error(400, "invalid tag id");
    bool done = writeOr404(h, w, "RemoveMediaTag", [&](db::Connection& conn, std::string& refusal) {
        return library::RemoveMediaTag(conn, *id, *tagID, refusal);
    });
    if (done) replyStatus(w, "untagged");
}

void ReorderMediaTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The ids are handed over in the order of the body, and that order is the point of the
    // request: [9, 4, 7] asks for 9 first. A body without tag_ids passes an empty list on.
    std::vector<int64_t> tagIDs;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("tag_ids", tagIDs); })) return;
    bool done = writeOr404(h, w, "ReorderMediaTags", [&](db::Connection& conn, std::string& refusal) {
        return library::ReorderMediaTags(conn, *id, tagIDs, refusal);
    });
    if (done) replyStatus(w, "ok");
}

}  // namespace mavlet::api
