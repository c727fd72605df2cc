#include "api/library/studios.h"

#include <string_view>

#include "api/core/or_null.h"
#include "library/field_edits.h"

namespace mavlet::api {
namespace {

// These routes answer database failures with the database's own text.
void dbError(http::ResponseWriter& w, const Error& err) { w.error(500, err.message); }

std::optional<int64_t> mediaPathID(const http::Request& req, http::ResponseWriter& w) {
    auto id = parseID(req.pathParam("mediaId"));
    if (!id) w.error(400, "invalid media id");
    return id;
}

// Writes the edits of one row in one transaction. A parent reference that
// names no row fails on the foreign key and is refused with 404 `missingParent`.
void applyEdits(Handler& h, http::ResponseWriter& w, const library::FieldEdits& edits, const char* table, int64_t id,
                std::string_view missingParent) {
    if (!edits.empty()) {
        Status st = h.writer.WriteTx([&](db::Connection& conn) { return edits.apply(conn, table, id); });
        if (!st && library::isForeignKeyFailure(st.error())) return w.error(404, missingParent);
        if (!st) return dbError(w, st.error());
    }
    replyStatus(w, "updated");
}

}  // namespace

ordered_json toJSON(const Studio& s) {
    ordered_json j;
    j["id"] = s.ID;
    j["name"] = s.Name;
    j["url"] = orNull(s.URL);
    j["description"] = orNull(s.Description);
    j["logo_path"] = orNull(s.LogoPath);
    j["parent_studio_id"] = orNull(s.ParentStudioID);
    j["created_at"] = s.CreatedAt;
    j["media_count"] = s.MediaCount;
    return j;
}

ordered_json toJSON(const MediaGroup& g) {
    ordered_json j;
    j["id"] = g.ID;
    j["name"] = g.Name;
    j["group_type"] = g.GroupType;
    j["description"] = orNull(g.Description);
    j["cover_path"] = orNull(g.CoverPath);
    j["parent_group_id"] = orNull(g.ParentGroupID);
    j["created_at"] = g.CreatedAt;
    j["member_count"] = g.MemberCount;
    return j;
}

ordered_json toJSON(const GroupMember& m) {
    ordered_json j;
    j["media_id"] = m.MediaID;
    j["sort_order"] = m.SortOrder;
    j["display_title"] = m.DisplayTitle;
    j["thumb_path"] = orNull(m.ThumbPath);
    j["media_type"] = m.MediaType;
    return j;
}

bool isGroupType(const std::string& type) {
    return type == "series" || type == "playlist" || type == "collection" || type == "album";
}

// ---- studios -------------------------------------------------------------------

void ListStudios(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT s.id, s.name, s.url, s.description, s.logo_path, s.parent_studio_id, s.created_at, "
        "(SELECT COUNT(*) FROM media m WHERE m.studio_id = s.id AND m.deleted_at IS NULL) "
        "FROM studios s ORDER BY s.name, s.id",
        [&](const db::Row& r) {
            list.push_back(toJSON(Studio{r.int64(0), r.text(1), r.optText(2), r.optText(3), r.optText(4), r.optInt64(5),
                                         r.text(6), r.int64(7)}));
        });
    if (!st) return dbError(w, st.error());
    writeJSON(w, list);
}

void CreateStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name;
    std::optional<std::string> url, description, logoPath;
    std::optional<int64_t> parentID;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("url", url).get("description", description).get("logo_path", logoPath);
            f.get("parent_studio_id", parentID);
        }))
        return;
    if (name.empty()) return w.error(400, "name required");
    // A parent id of 0 or of a missing studio fails on the foreign key.
    auto r =
        h.db->Exec("INSERT INTO studios (name, url, description, logo_path, parent_studio_id) VALUES (?, ?, ?, ?, ?)",
                   name, url, description, logoPath, parentID);
    if (!r) return dbError(w, r.error());
    replyCreated(w, r->lastInsertId);
}

void UpdateStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> name, url, description, logoPath;
    std::optional<int64_t> parentID;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("url", url).get("description", description).get("logo_path", logoPath);
            f.get("parent_studio_id", parentID);
        }))
        return;
    library::FieldEdits edits;
    edits.text("name", name);
    edits.text("url", url);
    edits.text("description", description);
    edits.text("logo_path", logoPath);
    edits.reference("parent_studio_id", parentID);
    applyEdits(h, w, edits, "studios", *id, "parent studio not found");
}

void DeleteStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Child studios lose their parent through the schema.
    Status st = h.writer.WriteTx([&](db::Connection& conn) {
        return library::execAll(
            conn, {"UPDATE media SET studio_id = NULL WHERE studio_id = ?", "DELETE FROM studios WHERE id = ?"}, *id);
    });
    if (!st) return dbError(w, st.error());
    replyStatus(w, "deleted");
}

void AssignMediaStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<int64_t> studioID;  // null or absent clears it
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("studio_id", studioID); })) return;
    auto r = h.db->Exec("UPDATE media SET studio_id = ? WHERE id = ?", studioID, *id);
    if (!r) return dbError(w, r.error());
    replyStatus(w, "assigned");
}

// ---- media groups -------------------------------------------------------------------

void ListGroups(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT g.id, g.name, g.group_type, g.description, g.cover_path, g.parent_group_id, g.created_at, "
        "(SELECT COUNT(*) FROM group_members gm WHERE gm.group_id = g.id) "
        "FROM groups g ORDER BY g.name, g.id",
        [&](const db::Row& r) {
            list.push_back(toJSON(MediaGroup{r.int64(0), r.text(1), r.text(2), r.optText(3), r.optText(4),
                                             r.optInt64(5), r.text(6), r.int64(7)}));
        });
    if (!st) return dbError(w, st.error());
    writeJSON(w, list);
}

void CreateGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name, groupType;
    std::optional<std::string> description, coverPath;
    std::optional<int64_t> parentID;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("group_type", groupType).get("description", description);
            f.get("cover_path", coverPath).get("parent_group_id", parentID);
        }))
        return;
    if (name.empty()) return w.error(400, "name required");
    if (groupType.empty()) groupType = "collection";
    // Another kind fails the table's CHECK; a parent id of 0 or of a missing
    // group fails on the foreign key.
    auto r = h.db->Exec(
        "INSERT INTO groups (name, group_type, description, cover_path, parent_group_id) VALUES (?, ?, ?, ?, ?)", name,
        groupType, description, coverPath, parentID);
    if (!r) return dbError(w, r.error());
    replyCreated(w, r->lastInsertId);
}

void UpdateGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> name, groupType, description, coverPath;
    std::optional<int64_t> parentID;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("group_type", groupType).get("description", description);
            f.get("cover_path", coverPath).get("parent_group_id", parentID);
        }))
        return;
    if (groupType && !isGroupType(*groupType)) return w.error(400, "invalid group_type");
    library::FieldEdits edits;
    edits.text("name", name);
    edits.text("group_type", groupType);
    edits.text("description", description);
    edits.text("cover_path", coverPath);
    edits.reference("parent_group_id", parentID);
    applyEdits(h, w, edits, "groups", *id, "parent group not found");
}

void DeleteGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The member media stay; child groups lose their parent through the schema.
    Status st = h.writer.WriteTx([&](db::Connection& conn) {
        return library::execAll(conn, {"DELETE FROM group_members WHERE group_id = ?", "DELETE FROM groups WHERE id = ?"},
                                *id);
    });
    if (!st) return dbError(w, st.error());
    replyStatus(w, "deleted");
}

void ListGroupMembers(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT m.id, COALESCE(gm.sort_order, 0), COALESCE(m.display_title, ''), m.thumb_path, m.media_type "
        "FROM group_members gm JOIN media m ON m.id = gm.media_id WHERE gm.group_id = ? "
        "ORDER BY COALESCE(gm.sort_order, 0), COALESCE(m.display_title, ''), m.id",
        [&](const db::Row& r) {
            list.push_back(toJSON(GroupMember{r.int64(0), r.int64(1), r.text(2), r.optText(3), r.text(4)}));
        },
        *id);
    if (!st) return dbError(w, st.error());
    writeJSON(w, list);
}

void AddGroupMember(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t mediaID = 0, sortOrder = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("media_id", mediaID).get("sort_order", sortOrder); })) return;
    // An existing member keeps its position.
    auto r = h.db->Exec("INSERT OR IGNORE INTO group_members (group_id, media_id, sort_order) VALUES (?, ?, ?)", *id,
                        mediaID, sortOrder);
    if (!r) return dbError(w, r.error());
    replyStatus(w, "added");
}

void RemoveGroupMember(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto mediaID = mediaPathID(req, w);
    if (!mediaID) return;
    auto r = h.db->Exec("DELETE FROM group_members WHERE group_id = ? AND media_id = ?", *id, *mediaID);
    if (!r) return dbError(w, r.error());
    replyStatus(w, "removed");
}

void UpdateGroupMemberOrder(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto mediaID = mediaPathID(req, w);
    if (!mediaID) return;
    int64_t sortOrder = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("sort_order", sortOrder); })) return;
    auto r = h.db->Exec("UPDATE group_members SET sort_order = ? WHERE group_id = ? AND media_id = ?", sortOrder, *id,
                        *mediaID);
    if (!r) return dbError(w, r.error());
    replyStatus(w, "updated");
}

}  // namespace mavlet::api
