/*
 * Turns HTTP requests about studios, media groups and group members into library calls, and the
 * results into JSON. A read queries *h.db directly, mostly ending in answerList. A write settles
 * the path id, then the body, then the field checks, and only then enters write or create, which
 * hand the library call a connection and a refusal string. The parsing helpers are given the
 * response writer and answer a bad request themselves, so a handler whose helper fails must return
 * without touching the response again. The same goes for a write that gives false: the success
 * reply is sent only on true.
 */
#include "api/library/studios.h"

#include <string_view>

#include "api/core/or_null.h"
#include "api/core/write_or_404.h"
#include "library/studios.h"

namespace mavlet::api {
namespace {

// These routes answer database failures with the database's own text; a
// request that names a row which does not exist, or a kind that is none,
// is refused before anything is written, with a text naming the field.
void dbError(http::ResponseWriter& w, const Error& err) { w.error(500, err.message); }

// writeOr404 with the database's text for other failures.
template <typename Fn>
bool write(Handler& h, http::ResponseWriter& w, Fn&& fn) {
    // The callback holds w by reference, which is sound because it is used only while this call
    // runs. The result tells the caller whether the success reply is still to be sent.
    return writeOr404(h, w, std::forward<Fn>(fn), [&](const Error& err) { dbError(w, err); });
}

// Member routes carry two ids: pathID reads the group's and this reads the item's. An empty result
// means the 400 is already sent.
std::optional<int64_t> mediaPathID(const http::Request& req, http::ResponseWriter& w) {
    auto id = parseID(req.pathParam("mediaId"));
    if (!id) w.error(400, "invalid media id");
    return id;
}

// A create through write: `make(conn, refusal)` gives the new row's id.
template <typename Make>
void create(Handler& h, http::ResponseWriter& w, Make&& make) {
    // The callback of write can return only a Status, so the new id leaves it through this
    // variable. It is read only when done is true; after a failure it may still be 0.
    int64_t id = 0;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        Result<int64_t> made = make(conn, refusal);
        if (!made) return made.error();
        id = *made;
        return OkStatus();
    });
    if (done) replyCreated(w, id);
}

// Answers a list read, or the database's failure.
template <typename T>
void answerList(http::ResponseWriter& w, const Result<std::vector<T>>& list) {
    // Returning the void call ends the function after one reply. Below, the element type of the
    // list decides which toJSON overload is used.
    if (!list) return dbError(w, list.error());
    writeJSON(w, listJSON(*list, toJSON));
}

// A studio's URL becomes a link in the web UI: only a web address is taken.
bool acceptedURL(http::ResponseWriter& w, const std::optional<std::string>& url) {
    // An absent url passes, so an edit that does not mention it is not refused. One that is
    // present, even as an empty string, has to satisfy IsWebAddress.
    if (!url || library::IsWebAddress(*url)) return true;
    w.error(400, "url must be an http:// or https:// address");
    return false;
}

}  // namespace

// The order of the assignments is the order of the keys in the reply, since ordered_json keeps
// insertion order. Optional values go through orNull, so their keys are present even when there is
// no value.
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

// placeJSON builds on this form, so a key added here also shows up in the reply of
// ListMediaGroups.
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

// The comparison is exact: "Series" and the empty string are both refused. A caller that wants a
// default has to fill it in before asking.
bool isGroupType(const std::string& type) {
    return type == "series" || type == "playlist" || type == "collection" || type == "album";
}

// ---- studios -------------------------------------------------------------------

void ListStudios(Handler& h, http::Request&, http::ResponseWriter& w) { answerList(w, library::ListStudios(*h.db)); }

void CreateStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    library::NewStudio studio;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", studio.Name).get("url", studio.URL).get("description", studio.Description);
            f.get("logo_path", studio.LogoPath).get("parent_studio_id", studio.ParentStudioID);
        }))
        return;
    // A body without a name leaves the string empty, so a missing name and "" get the same answer.
    if (studio.Name.empty()) return w.error(400, "name required");
    if (!acceptedURL(w, studio.URL)) return;
    // The lambda borrows studio by reference; create runs it before returning, while studio is
    // still alive.
    create(h, w,
           [&](db::Connection& conn, std::string& refusal) { return library::CreateStudio(conn, studio, refusal); });
}

void UpdateStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    library::StudioEdit edit;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", edit.Name).get("url", edit.URL).get("description", edit.Description);
            f.get("logo_path", edit.LogoPath).get("parent_studio_id", edit.ParentStudioID);
        }))
        return;
    // Checked before write is entered, so a refused address changes nothing in the row, not even
    // the other fields of the same edit.
    if (!acceptedURL(w, edit.URL)) return;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::UpdateStudio(conn, *id, edit, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void DeleteStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = write(
        h, w, [&](db::Connection& conn, std::string& refusal) { return library::DeleteStudio(conn, *id, refusal); });
    if (done) replyStatus(w, "deleted");
}

void AssignMediaStudio(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The path id of this route is the media item; the studio comes from the body.
    std::optional<int64_t> studioID;  // null, absent or 0 clears it
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("studio_id", studioID); })) return;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::AssignMediaStudio(conn, *id, studioID, refusal);
    });
    if (done) replyStatus(w, "assigned");
}

// ---- media groups -------------------------------------------------------------------

void ListGroups(Handler& h, http::Request&, http::ResponseWriter& w) { answerList(w, library::ListGroups(*h.db)); }

void CreateGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    library::NewGroup group;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", group.Name).get("group_type", group.GroupType).get("description", group.Description);
            f.get("cover_path", group.CoverPath).get("parent_group_id", group.ParentGroupID);
        }))
        return;
    if (group.Name.empty()) return w.error(400, "name required");
    // The default has to come before the check, because isGroupType refuses an empty string. A
    // body of {"name": "Trip"} makes a "collection", while a group_type of "film" ends in the 400
    // below.
    if (group.GroupType.empty()) group.GroupType = "collection";
    if (!isGroupType(group.GroupType)) return w.error(400, "invalid group_type");
    create(h, w,
           [&](db::Connection& conn, std::string& refusal) { return library::CreateGroup(conn, group, refusal); });
}

void UpdateGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    library::GroupEdit edit;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", edit.Name).get("group_type", edit.GroupType).get("description", edit.Description);
            f.get("cover_path", edit.CoverPath).get("parent_group_id", edit.ParentGroupID);
        }))
        return;
    // An edit without group_type skips the check. There is no default here as there is in
    // CreateGroup, so a group_type of "" is refused.
    if (edit.GroupType && !isGroupType(*edit.GroupType)) return w.error(400, "invalid group_type");
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::UpdateGroup(conn, *id, edit, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void DeleteGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = write(
        h, w, [&](db::Connection& conn, std::string& refusal) { return library::DeleteGroup(conn, *id, refusal); });
    if (done) replyStatus(w, "deleted");
}

void ListGroupMembers(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // This handler has no 404 branch of its own: whatever list the library gives is answered, and
    // only a failure becomes an error.
    answerList(w, library::ListGroupMembers(*h.db, *id));
}

namespace {

// The ids of a `media_ids` member: a list of whole numbers above 0, else none.
std::optional<std::vector<int64_t>> mediaIDList(const json& value) {
    // One bad entry refuses the whole list: [3, 7] gives both ids, while [3, 0], [3, "7"] and [3,
    // 2.0] give none. An empty array is a valid, empty list, and duplicates are kept for the
    // library to deal with.
    if (!value.is_array()) return std::nullopt;
    std::vector<int64_t> ids;
    ids.reserve(value.size());
    for (const json& v : value) {
        // The type test must stand first, since get throws on a string. A number too large for
        // int64_t, such as 9223372036854775808, turns negative in the conversion and is refused by
        // the same comparison.
        if (!v.is_number_integer() || v.get<int64_t>() <= 0) return std::nullopt;
        ids.push_back(v.get<int64_t>());
    }
    return ids;
}

// A group with the item's place in it.
ordered_json placeJSON(const library::GroupPlace& p) {
    // Starting from the group's own form keeps both replies alike; position comes last.
    ordered_json j = toJSON(p.Group);
    j["position"] = p.Position;
    return j;
}

// The list form of AddGroupMember: all of the items join, or none.
void addGroupMembers(Handler& h, http::ResponseWriter& w, int64_t groupID, const std::vector<int64_t>& ids,
                     std::optional<int64_t> firstSortOrder) {
    // Filled inside the write and read after it. The reply lists the ids the library returned,
    // which is not simply an echo of the request.
    std::vector<int64_t> added;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) -> Status {
        auto made = library::AddGroupMembers(conn, groupID, ids, firstSortOrder, refusal);
        if (!made) return made.error();
        added = std::move(*made);
        return OkStatus();
    });
    if (!done) return;
    ordered_json reply;
    reply["added"] = added;
    reply["status"] = "added";
    writeJSON(w, reply);
}

}  // namespace

// One item ({"media_id", "sort_order"}), or a list ({"media_ids", and the
// first new member's "sort_order"}) in one transaction.
void AddGroupMember(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // A single item without sort_order gets 0. The list form keeps its own optional, so the
    // library can tell an absent sort_order from an explicit 0.
    int64_t mediaID = 0, sortOrder = 0;
    std::optional<int64_t> firstSortOrder;
    bool hasID = false, hasList = false;
    json list;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            hasID = f.present("media_id");
            hasList = f.present("media_ids");
            // Taken as raw JSON so that mediaIDList can judge each entry and the refusal can name
            // the field.
            f.raw("media_ids", list);
            // The cast to void gives both paths of the lambda the same return type. In the list
            // form media_id is not decoded; its mere presence leads to the refusal below.
            if (hasList) return void(f.get("sort_order", firstSortOrder));
            f.get("media_id", mediaID).get("sort_order", sortOrder);
        }))
        return;
    if (hasList) {
        if (hasID) return w.error(400, "give media_id or media_ids, not both");
        auto ids = mediaIDList(list);
        if (!ids) return w.error(400, "media_ids must be a list of media ids");
        return addGroupMembers(h, w, *id, *ids, firstSortOrder);
    }
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::AddGroupMember(conn, *id, mediaID, sortOrder, refusal);
    });
    if (done) replyStatus(w, "added");
}

void ListMediaGroups(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Two layers are unpacked here: the outer one fails on a database error (500), and the inner
    // one is empty when the item has no row (404). An item that is in no group still gets a 200
    // with [].
    auto groups = library::ListMediaGroups(*h.db, *id);
    if (!groups) return dbError(w, groups.error());
    if (!*groups) return w.error(404, "media not found");
    writeJSON(w, listJSON(**groups, placeJSON));
}

void RemoveGroupMember(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The ids are read one after the other with a return between them, so a request with two bad
    // ids gets one error reply, not two.
    auto mediaID = mediaPathID(req, w);
    if (!mediaID) return;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::RemoveGroupMember(conn, *id, *mediaID, refusal);
    });
    if (done) replyStatus(w, "removed");
}

void UpdateGroupMemberOrder(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto mediaID = mediaPathID(req, w);
    if (!mediaID) return;
    // A body without sort_order moves the member to 0; it does not leave the old order in place.
    int64_t sortOrder = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("sort_order", sortOrder); })) return;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::SetGroupMemberOrder(conn, *id, *mediaID, sortOrder, refusal);
    });
    if (done) replyStatus(w, "updated");
}

}  // namespace mavlet::api
