/*
 * Reads and writes studios and media groups, including the ordered members of a group, through SQL
 * on a database or on one connection. The lists take a `Database` and drop partial results when a
 * read fails. The writes take the caller's `Connection`, check the rows the request names, and
 * change data only after those checks, so one transaction can hold the checks and the changes.
 * Studio and group edits share `applyEdits`, which differs per table only in the `EditedRow` it is
 * given. Member order is `sort_order`, then title, then id, and two queries must agree on it.
 */
#include "library/studios.h"

#include "library/field_edits.h"
#include "platform/text.h"

namespace mavlet::library {

bool IsWebAddress(std::string_view url) {
    if (url.empty()) return true;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
    // would be negative and fall under the blank test.
    for (unsigned char c : url) {
        if (c <= ' ' || c == 0x7f) return false;
    }
    const std::string lower = toLower(url.substr(0, 8));
    const size_t host = startsWith(lower, "https://") ? 8 : startsWith(lower, "http://") ? 7 : 0;
    // The size test must come before the index, or a bare scheme would be read past its end.
    return host != 0 && url.size() > host && url[host] != '/';
}

namespace {

// These texts reach the caller through `refusal` and are listed in the header, so a changed
// wording has to change there as well.
constexpr const char* kMediaMissing = "media not found";
constexpr const char* kStudioMissing = "studio not found";
constexpr const char* kParentStudioMissing = "parent studio not found";
constexpr const char* kGroupMissing = "group not found";
constexpr const char* kParentGroupMissing = "parent group not found";
constexpr const char* kMemberMissing = "member not found";

// The row being edited and its parent reference, a row of the same table.
struct EditedRow {
    const char* table;
    int64_t id;
    const char* missing;  // the text when the row itself is missing
    // Absent when the edit leaves the parent as it is; 0 when the edit clears it.
    std::optional<int64_t> parent;
    const char* missingParent;
};

// The edits of one row, once the row and the parent it names are there.
Status applyEdits(db::Connection& conn, const FieldEdits& edits, const EditedRow& row, std::string& refusal) {
    // The row itself is checked before its parent, so a request with both missing is refused with
    // the text for the row.
    if (Status s = requireRow(conn, row.table, row.id, row.missing, refusal); !s) return s;
    if (Status s = requireReference(conn, row.table, row.parent, row.missingParent, refusal); !s) return s;
    return edits.apply(conn, row.table, row.id);
}

}  // namespace

// ---- studios -------------------------------------------------------------------

Result<std::vector<Studio>> ListStudios(db::Database& database) {
    std::vector<Studio> list;
    // The columns are read by position, so the SELECT list and the reads below must change
    // together. The count is a subquery rather than a join, which keeps studios without media in
    // the list with a count of 0.
    Status st = database.Query(
        "SELECT s.id, s.name, s.url, s.description, s.logo_path, s.parent_studio_id, s.created_at, "
        "(SELECT COUNT(*) FROM media m WHERE m.studio_id = s.id AND m.deleted_at IS NULL) "
        "FROM studios s ORDER BY s.name, s.id",
        [&](const db::Row& r) {
            list.push_back(Studio{r.int64(0), r.text(1), r.optText(2), r.optText(3), r.optText(4), r.optInt64(5),
                                  r.text(6), r.int64(7)});
        });
    if (!st) return st.error();
    return list;
}

Result<int64_t> CreateStudio(db::Connection& conn, const NewStudio& s, std::string& refusal) {
    if (Status ok = requireReference(conn, "studios", s.ParentStudioID, kParentStudioMissing, refusal); !ok)
        return ok.error();
    // A parent of 0 passes through `storedReference`, since 0 means no parent and must not be
    // stored as a row id.
    return insertedID(
        conn.Exec("INSERT INTO studios (name, url, description, logo_path, parent_studio_id) VALUES (?, ?, ?, ?, ?)",
                  s.Name, s.URL, s.Description, s.LogoPath, storedReference(s.ParentStudioID)));
}

Status UpdateStudio(db::Connection& conn, int64_t id, const StudioEdit& edit, std::string& refusal) {
    FieldEdits edits;
    edits.text("name", edit.Name);
    edits.text("url", edit.URL);
    edits.text("description", edit.Description);
    edits.text("logo_path", edit.LogoPath);
    edits.reference("parent_studio_id", edit.ParentStudioID);
    // The parent goes in twice: in `edits` as the value to write, and in the row description as
    // the reference to check first.
    return applyEdits(conn, edits, {"studios", id, kStudioMissing, edit.ParentStudioID, kParentStudioMissing}, refusal);
}

Status DeleteStudio(db::Connection& conn, int64_t id, std::string& refusal) {
    if (Status s = requireRow(conn, "studios", id, kStudioMissing, refusal); !s) return s;
    // Media let go of the studio before its row is deleted, so none is left pointing at a missing
    // studio. Both statements take the same id.
    return execAll(conn, {"UPDATE media SET studio_id = NULL WHERE studio_id = ?", "DELETE FROM studios WHERE id = ?"},
                   id);
}

Status AssignMediaStudio(db::Connection& conn, int64_t mediaID, const std::optional<int64_t>& studioID,
                         std::string& refusal) {
    if (Status s = requireRow(conn, "media", mediaID, kMediaMissing, refusal); !s) return s;
    if (Status s = requireReference(conn, "studios", studioID, kStudioMissing, refusal); !s) return s;
    return statusOf(conn.Exec("UPDATE media SET studio_id = ? WHERE id = ?", storedReference(studioID), mediaID));
}

// ---- media groups -------------------------------------------------------------------

Result<std::vector<MediaGroup>> ListGroups(db::Database& database) {
    std::vector<MediaGroup> list;
    Status st = database.Query(
        "SELECT g.id, g.name, g.group_type, g.description, g.cover_path, g.parent_group_id, g.created_at, "
        "(SELECT COUNT(*) FROM group_members gm WHERE gm.group_id = g.id) "
        "FROM groups g ORDER BY g.name, g.id",
        [&](const db::Row& r) {
            list.push_back(MediaGroup{r.int64(0), r.text(1), r.text(2), r.optText(3), r.optText(4), r.optInt64(5),
                                      r.text(6), r.int64(7)});
        });
    if (!st) return st.error();
    return list;
}

Result<int64_t> CreateGroup(db::Connection& conn, const NewGroup& g, std::string& refusal) {
    if (Status ok = requireReference(conn, "groups", g.ParentGroupID, kParentGroupMissing, refusal); !ok)
        return ok.error();
    return insertedID(conn.Exec(
        "INSERT INTO groups (name, group_type, description, cover_path, parent_group_id) VALUES (?, ?, ?, ?, ?)",
        g.Name, g.GroupType, g.Description, g.CoverPath, storedReference(g.ParentGroupID)));
}

Status UpdateGroup(db::Connection& conn, int64_t id, const GroupEdit& edit, std::string& refusal) {
    FieldEdits edits;
    edits.text("name", edit.Name);
    edits.text("group_type", edit.GroupType);
    edits.text("description", edit.Description);
    edits.text("cover_path", edit.CoverPath);
    edits.reference("parent_group_id", edit.ParentGroupID);
    return applyEdits(conn, edits, {"groups", id, kGroupMissing, edit.ParentGroupID, kParentGroupMissing}, refusal);
}

Status DeleteGroup(db::Connection& conn, int64_t id, std::string& refusal) {
    if (Status s = requireRow(conn, "groups", id, kGroupMissing, refusal); !s) return s;
    // Memberships go first, so no member row outlives its group.
    return execAll(conn, {"DELETE FROM group_members WHERE group_id = ?", "DELETE FROM groups WHERE id = ?"}, id);
}

Result<std::vector<GroupMember>> ListGroupMembers(db::Database& database, int64_t groupID) {
    std::vector<GroupMember> list;
    // A member without a sort order counts as 0 both in the result and in the ordering. Title and
    // then id settle equal positions, so the order is the same on each read. ListMediaGroups
    // numbers its places by the same three keys, so change both together.
    Status st = database.Query(
        "SELECT m.id, COALESCE(gm.sort_order, 0), COALESCE(m.display_title, ''), m.thumb_path, m.media_type "
        "FROM group_members gm JOIN media m ON m.id = gm.media_id WHERE gm.group_id = ? "
        "ORDER BY COALESCE(gm.sort_order, 0), COALESCE(m.display_title, ''), m.id",
        [&](const db::Row& r) {
            list.push_back(GroupMember{r.int64(0), r.int64(1), r.text(2), r.optText(3), r.text(4)});
        },
        groupID);
    if (!st) return st.error();
    return list;
}

Status AddGroupMember(db::Connection& conn, int64_t groupID, int64_t mediaID, int64_t sortOrder, std::string& refusal) {
    if (Status s = requireRow(conn, "groups", groupID, kGroupMissing, refusal); !s) return s;
    if (Status s = requireRow(conn, "media", mediaID, kMediaMissing, refusal); !s) return s;
    // A pair that is already there is skipped and still counts as success.
    return statusOf(conn.Exec("INSERT OR IGNORE INTO group_members (group_id, media_id, sort_order) VALUES (?, ?, ?)",
                              groupID, mediaID, sortOrder));
}

Result<std::vector<int64_t>> AddGroupMembers(db::Connection& conn, int64_t groupID,
                                             const std::vector<int64_t>& mediaIDs,
                                             std::optional<int64_t> firstSortOrder, std::string& refusal) {
    if (Status s = requireRow(conn, "groups", groupID, kGroupMissing, refusal); !s) return s.error();
    // The whole list is checked before the first insert, so a missing item is reported by its id
    // before anything is written.
    for (int64_t id : mediaIDs) {
        auto exists = rowExists(conn, "media", id);
        if (!exists) return exists.error();
        if (*exists) continue;
        refusal = std::string(kMediaMissing) + ": " + std::to_string(id);
        return Error(refusal);
    }
    int64_t next = 0;
    if (firstSortOrder) {
        next = *firstSortOrder;
    } else {
        // MAX over no rows is NULL, so an empty group leaves `next` at 0. With members at 0, 1 and
        // 4 the new ones start at 5.
        auto last = conn.QueryInt("SELECT MAX(COALESCE(sort_order, 0)) FROM group_members WHERE group_id = ?", groupID);
        if (!last) return last.error();
        if (*last) next = **last + 1;
    }
    std::vector<int64_t> added;
    for (int64_t id : mediaIDs) {
        auto r = conn.Exec("INSERT OR IGNORE INTO group_members (group_id, media_id, sort_order) VALUES (?, ?, ?)",
                           groupID, id, next);
        if (!r) return r.error();
        // The position advances only after a real insert, so skipped ids leave no gap. With 8
        // already a member and `next` at 5, the list 7, 8, 7, 9 puts 7 at 5 and 9 at 6, and
        // returns 7 and 9.
        if (r->changes == 0) continue;  // a member already, or given twice
        added.push_back(id);
        ++next;
    }
    return added;
}

Result<std::optional<std::vector<GroupPlace>>> ListMediaGroups(db::Database& database, int64_t mediaID) {
    auto exists = database.QueryInt("SELECT 1 FROM media WHERE id = ?", mediaID);
    if (!exists) return exists.error();
    // An empty optional means the item has no row; an item that is in no group gives an empty list
    // instead.
    if (!*exists) return std::optional<std::vector<GroupPlace>>();
    // Places are numbered over all members of a group before the outer query picks this item;
    // filtering inside would make each place 1. In a group with sort orders 10, 20 and 30, the
    // middle item gets place 2.
    std::vector<GroupPlace> list;
    // The places in the member order of ListGroupMembers, of the item's groups only.
    Status st = database.Query(
        "SELECT g.id, g.name, g.group_type, g.description, g.cover_path, g.parent_group_id, g.created_at, "
        "(SELECT COUNT(*) FROM group_members c WHERE c.group_id = g.id), p.position "
        "FROM (SELECT gm.group_id, gm.media_id, ROW_NUMBER() OVER (PARTITION BY gm.group_id "
        "ORDER BY COALESCE(gm.sort_order, 0), COALESCE(m.display_title, ''), m.id) AS position "
        "FROM group_members gm JOIN media m ON m.id = gm.media_id "
        "WHERE gm.group_id IN (SELECT group_id FROM group_members WHERE media_id = ?)) p "
        "JOIN groups g ON g.id = p.group_id WHERE p.media_id = ? ORDER BY g.name, g.id",
        [&](const db::Row& r) {
            list.push_back(GroupPlace{MediaGroup{r.int64(0), r.text(1), r.text(2), r.optText(3), r.optText(4),
                                                 r.optInt64(5), r.text(6), r.int64(7)},
                                      r.int64(8)});
        },
        mediaID, mediaID);
    if (!st) return st.error();
    return std::optional<std::vector<GroupPlace>>(std::move(list));
}

Status RemoveGroupMember(db::Connection& conn, int64_t groupID, int64_t mediaID, std::string& refusal) {
    if (Status s = requireRow(conn, "groups", groupID, kGroupMissing, refusal); !s) return s;
    if (Status s = requireRow(conn, "media", mediaID, kMediaMissing, refusal); !s) return s;
    // Deleting no row is fine here: both rows exist, and the item simply was no member.
    return statusOf(conn.Exec("DELETE FROM group_members WHERE group_id = ? AND media_id = ?", groupID, mediaID));
}

Status SetGroupMemberOrder(db::Connection& conn, int64_t groupID, int64_t mediaID, int64_t sortOrder,
                           std::string& refusal) {
    auto r = conn.Exec("UPDATE group_members SET sort_order = ? WHERE group_id = ? AND media_id = ?", sortOrder,
                       groupID, mediaID);
    if (!r) return r.error();
    // No separate checks are needed, as a missing group, a missing item and a missing membership
    // all match no row. SQLite counts matched rows even if the value stays the same, so setting
    // the current order again succeeds.
    if (r->changes > 0) return OkStatus();
    refusal = kMemberMissing;
    return Error(kMemberMissing);
}

}  // namespace mavlet::library
