#include "api/library/studios.h"

#include <string_view>

#include "api/core/or_null.h"
#include "api/core/write_or_404.h"
#include "library/field_edits.h"

namespace mavlet::api {
namespace {

// These routes answer database failures with the database's own text; a
// request that names a row which does not exist, or a kind that is none,
// is refused before anything is written, with a text naming the field.
void dbError(http::ResponseWriter& w, const Error& err) { w.error(500, err.message); }

constexpr const char* kMediaMissing = "media not found";
constexpr const char* kStudioMissing = "studio not found";
constexpr const char* kParentStudioMissing = "parent studio not found";
constexpr const char* kGroupMissing = "group not found";
constexpr const char* kParentGroupMissing = "parent group not found";

// writeOr404 with the database's text for other failures.
template <typename Fn>
bool write(Handler& h, http::ResponseWriter& w, Fn&& fn) {
    return writeOr404(h, w, std::forward<Fn>(fn), [&](const Error& err) { dbError(w, err); });
}

std::optional<int64_t> mediaPathID(const http::Request& req, http::ResponseWriter& w) {
    auto id = parseID(req.pathParam("mediaId"));
    if (!id) w.error(400, "invalid media id");
    return id;
}

// The row being edited and its parent reference, a row of the same table.
struct EditedRow {
    const char* table;
    int64_t id;
    const char* missing;  // the text when the row itself is missing
    std::optional<int64_t> parent;
    const char* missingParent;
};

// Writes the edits of one row in one transaction, once the row and the
// parent it names are there.
void applyEdits(Handler& h, http::ResponseWriter& w, const library::FieldEdits& edits, const EditedRow& row) {
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, row.table, row.id, row.missing, refusal); !s) return s;
        if (Status s = library::requireReference(conn, row.table, row.parent, row.missingParent, refusal); !s)
            return s;
        return edits.apply(conn, row.table, row.id);
    });
    if (done) replyStatus(w, "updated");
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
    int64_t id = 0;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireReference(conn, "studios", parentID, kParentStudioMissing, refusal); !s)
            return s;
        auto r = conn.Exec(
            "INSERT INTO studios (name, url, description, logo_path, parent_studio_id) VALUES (?, ?, ?, ?, ?)", name,
            url, description, logoPath, library::storedReference(parentID));
        if (!r) return r.error();
        id = r->lastInsertId;
        return OkStatus();
    });
    if (done) replyCreated(w, id);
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
    applyEdits(h, w, edits, {"studios", *id, kStudioMissing, parentID, kParentStudioMissing});
}

void DeleteStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Child studios lose their parent through the schema.
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, "studios", *id, kStudioMissing, refusal); !s) return s;
        return library::execAll(
            conn, {"UPDATE media SET studio_id = NULL WHERE studio_id = ?", "DELETE FROM studios WHERE id = ?"}, *id);
    });
    if (done) replyStatus(w, "deleted");
}

void AssignMediaStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<int64_t> studioID;  // null, absent or 0 clears it
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("studio_id", studioID); })) return;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, "media", *id, kMediaMissing, refusal); !s) return s;
        if (Status s = library::requireReference(conn, "studios", studioID, kStudioMissing, refusal); !s) return s;
        auto r = conn.Exec("UPDATE media SET studio_id = ? WHERE id = ?", library::storedReference(studioID), *id);
        return r ? OkStatus() : Status(r.error());
    });
    if (done) replyStatus(w, "assigned");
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
    if (!isGroupType(groupType)) return w.error(400, "invalid group_type");
    int64_t id = 0;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireReference(conn, "groups", parentID, kParentGroupMissing, refusal); !s)
            return s;
        auto r = conn.Exec(
            "INSERT INTO groups (name, group_type, description, cover_path, parent_group_id) VALUES (?, ?, ?, ?, ?)",
            name, groupType, description, coverPath, library::storedReference(parentID));
        if (!r) return r.error();
        id = r->lastInsertId;
        return OkStatus();
    });
    if (done) replyCreated(w, id);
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
    applyEdits(h, w, edits, {"groups", *id, kGroupMissing, parentID, kParentGroupMissing});
}

void DeleteGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The member media stay; child groups lose their parent through the schema.
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, "groups", *id, kGroupMissing, refusal); !s) return s;
        return library::execAll(conn, {"DELETE FROM group_members WHERE group_id = ?", "DELETE FROM groups WHERE id = ?"},
                                *id);
    });
    if (done) replyStatus(w, "deleted");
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
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, "groups", *id, kGroupMissing, refusal); !s) return s;
        if (Status s = library::requireRow(conn, "media", mediaID, kMediaMissing, refusal); !s) return s;
        auto r = conn.Exec("INSERT OR IGNORE INTO group_members (group_id, media_id, sort_order) VALUES (?, ?, ?)",
                           *id, mediaID, sortOrder);
        return r ? OkStatus() : Status(r.error());
    });
    if (done) replyStatus(w, "added");
}

void RemoveGroupMember(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto mediaID = mediaPathID(req, w);
    if (!mediaID) return;
    // A media item that is no member changes nothing; a group or media item
    // that does not exist is refused.
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, "groups", *id, kGroupMissing, refusal); !s) return s;
        if (Status s = library::requireRow(conn, "media", *mediaID, kMediaMissing, refusal); !s) return s;
        auto r = conn.Exec("DELETE FROM group_members WHERE group_id = ? AND media_id = ?", *id, *mediaID);
        return r ? OkStatus() : Status(r.error());
    });
    if (done) replyStatus(w, "removed");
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
    if (r->changes == 0) return w.error(404, "member not found");
    replyStatus(w, "updated");
}

}  // namespace mavlet::api
