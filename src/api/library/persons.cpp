/*
 * Answers the HTTP requests on persons, their media links, groups, milestones and tags, and builds
 * the JSON replies. A handler reads the ids from the path, then the body if the route takes one,
 * then calls the library component, and returns at the first step that fails. Reads go straight to
 * h.db, as do the creates of persons and groups; the other changes go through writeOr404 or
 * createOr404, except the merge, which runs its own transaction on h.writer. The toJSON overloads
 * give the records their reply form, with keys in the order they are assigned.
 */
#include "api/library/persons.h"

#include <string_view>

#include "api/core/or_null.h"
#include "api/core/write_or_404.h"
#include "applog/applog.h"

namespace mavlet::api {
namespace {

// A path id with the route's own error text.
std::optional<int64_t> pathIDOr(const http::Request& req, http::ResponseWriter& w, std::string_view name,
                                std::string_view message) {
    // A failed parse sends the 400 here, so a caller that gets an empty optional has to return
    // without writing a reply of its own.
    auto id = parseID(req.pathParam(name));
    if (!id) w.error(400, message);
    return id;
}

}  // namespace

ordered_json toJSON(const library::PersonTagItem& t) {
    ordered_json j;
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["color"] = orNull(t.Color);
    return j;
}

// Optional fields go through orNull and keep their key; tags is the one key that can be absent.
ordered_json toJSON(const library::Person& p) {
    ordered_json j;
    j["id"] = p.ID;
    j["name"] = p.Name;
    j["aliases"] = orNull(p.Aliases);
    j["nickname"] = orNull(p.Nickname);
    j["birthday"] = orNull(p.Birthday);
    j["relationship"] = orNull(p.Relationship);
    j["notes"] = orNull(p.Notes);
    j["profile_image_path"] = orNull(p.ProfileImagePath);
    j["favorite"] = p.Favorite;
    j["rating"] = p.Rating;
    j["faces_folder_path"] = orNull(p.FacesFolderPath);
    j["created_at"] = p.CreatedAt;
    j["auto_detected"] = p.AutoDetected;
    j["video_count"] = p.VideoCount;
    j["total_duration"] = p.TotalDuration;
    j["first_seen"] = orNull(p.FirstSeen);
    j["last_seen"] = orNull(p.LastSeen);
    // With no tags the key is left out, not sent as an empty array, so its absence does not tell a
    // person without tags from a record that was read without them.
    if (!p.Tags.empty()) j["tags"] = listJSON(p.Tags, toJSON);
    return j;
}

ordered_json toJSON(const library::PersonGroup& g) {
    ordered_json j;
    j["id"] = g.ID;
    j["name"] = g.Name;
    j["color"] = orNull(g.Color);
    j["icon"] = orNull(g.Icon);
    j["sort_order"] = orNull(g.SortOrder);
    // Same rule as for a person's tags: an empty group has no persons key at all.
    if (!g.Persons.empty()) j["persons"] = listJSON(g.Persons, toJSON);
    return j;
}

ordered_json toJSON(const library::Milestone& m) {
    ordered_json j;
    j["id"] = m.ID;
    j["person_id"] = m.PersonID;
    j["date"] = m.Date;
    j["label"] = m.Label;
    return j;
}

ordered_json toJSON(const library::LinkedPerson& p) {
    ordered_json j;
    j["id"] = p.ID;
    j["name"] = p.Name;
    j["nickname"] = orNull(p.Nickname);
    j["profile_image_path"] = orNull(p.ProfileImagePath);
    return j;
}

// ---- persons -------------------------------------------------------------------

void ListPersons(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto persons = library::ListPersons(*h.db);
    if (!persons) return internalError(w, "ListPersons", persons.error());
    // The element type of the list picks the toJSON overload, so a new kind of record needs an
    // overload of its own before it can be listed this way.
    writeJSON(w, listJSON(*persons, toJSON));
}

// Tells two failures apart: the outer result is empty when the read itself failed, the inner value
// is empty when the read worked but found no such person. Only the second is a 404, and this
// nesting is why the person is dereferenced twice below.
void GetPerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto person = library::GetPerson(*h.db, *id);
    if (!person) return internalError(w, "GetPerson", person.error());
    if (!*person) return w.error(404, "not found");
    // The single-person view has never carried the detection mark.
    (*person)->AutoDetected = false;
    writeJSON(w, toJSON(**person));
}

void CreatePerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    library::NewPerson person;
    // The lambda ties each body field to its target. When decodeJSON returns false the handler
    // ends without a reply of its own, as in the other handlers that take a body.
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", person.Name).get("nickname", person.Nickname).get("birthday", person.Birthday);
            f.get("relationship", person.Relationship).get("notes", person.Notes);
        }))
        return;
    // Catches both a body without a name and one that sends an empty string.
    if (person.Name.empty()) return w.error(400, "name required");
    auto id = library::CreatePerson(*h.db, person);
    if (!id) return internalError(w, "CreatePerson", id.error());
    replyCreated(w, *id);
}

void UpdatePerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    library::PersonEdit edit;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", edit.Name).get("nickname", edit.Nickname).get("birthday", edit.Birthday);
            f.get("relationship", edit.Relationship).get("notes", edit.Notes);
            f.get("favorite", edit.Favorite).get("rating", edit.Rating);
        }))
        return;
    // The range is tested only when the body has a rating: 0 and 5 pass, -1 and 6 get the 400, and
    // a body without one can still change the other fields.
    if (edit.Rating && (*edit.Rating < 0 || *edit.Rating > 5)) return w.error(400, "rating must be 0-5");
    // The library can put its reason for turning the change down in refusal, and writeOr404
    // answers when the write does not go through. The success status is sent only on true, since
    // otherwise a failed update would get a second reply.
    bool done = writeOr404(h, w, "UpdatePerson", [&](db::Connection& conn, std::string& refusal) {
        return library::UpdatePerson(conn, *id, edit, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void DeletePerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = writeOr404(h, w, "DeletePerson", [&](db::Connection& conn, std::string& refusal) {
        return library::DeletePerson(conn, *id, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

// The transaction lambda can hand back only a Status, so the kind of failure travels in stage, a
// variable outside it, which the switch at the end reads to choose the reply.
void MergePersons(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t keep = 0, merge = 0;
    // Shared by decodeJSON and the zero test below, so that both use the same words.
    constexpr std::string_view kRequired = "keep_id and merge_id required";
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("keep_id", keep).get("merge_id", merge); }, kRequired))
        return;
    // An id the body leaves out keeps its starting 0, so 0 counts as missing: {"keep_id": 5}
    // leaves merge at 0 and ends here.
    if (keep == 0 || merge == 0) return w.error(400, kRequired);
    // Has to follow the zero test: with neither id given, 0 equals 0 and the client would be told
    // the wrong reason.
    if (keep == merge) return w.error(400, "cannot merge person with itself");

    // Begin holds until the lambda runs, so finding it afterwards means the transaction never
    // reached its statements.
    enum class Stage { Begin, Missing, Statements } stage = Stage::Begin;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        // Set before any other work, so that a later failure, even one WriteTx reports after the
        // lambda returned OK, is not taken for a failed begin.
        stage = Stage::Statements;
        auto merged = library::MergePersons(conn, keep, merge);
        if (!merged) return merged.error();
        if (!*merged) {
            // The call worked but reported false. An Error must be returned as well, because with
            // OK the client would be told "merged"; its text is not used, as the switch has its
            // own for the 404.
            stage = Stage::Missing;
            return Error("person not found");
        }
        return OkStatus();
    });
    if (st) return replyStatus(w, "merged");
    // A missing person is the client's mistake and is not logged. The other two cases log the
    // error's own message and send the client a fixed text.
    switch (stage) {
        case Stage::Missing:
            return w.error(404, "person not found");
        case Stage::Begin:
            LOGF("MergePersons: begin: %s", st.error().message.c_str());
            return w.error(500, "transaction failed");
        case Stage::Statements:
            LOGF("MergePersons: %s", st.error().message.c_str());
            return w.error(500, "merge commit failed");
    }
}

// ---- media links -----------------------------------------------------------------

void GetMediaPersons(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto list = library::MediaPersons(*h.db, *id);
    if (!list) return internalError(w, "GetMediaPersons", list.error());
    writeJSON(w, listJSON(*list, toJSON));
}

void AddMediaPerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t personID = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("person_id", personID); })) return;
    // A full media item and a library failure both leave the write lambda as an Error; this flag
    // lets the error lambda tell them apart.
    bool full = false;
    bool done = writeOr404(
        h, w,
        [&](db::Connection& conn, std::string& refusal) -> Status {
            // Three outcomes: an error, false when the item already has its three persons, and
            // true on success.
            auto linked = library::AddMediaPerson(conn, *id, personID, refusal);
            if (!linked) return linked.error();
            if (!*linked) {
                full = true;
                return Error("media item has three persons");
            }
            return OkStatus();
        },
        [&](const Error& err) {
            // The text of this refusal is itself written as JSON, unlike the plain words of the
            // others in these handlers.
            if (full) return w.error(400, R"({"error":"max 3 persons per media"})");
            internalError(w, "AddMediaPerson", err);
        });
    if (done) replyStatus(w, "linked");
}

void RemoveMediaPerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Read after the media id, so when both ids are malformed the reply is about the first one.
    auto personID = pathIDOr(req, w, "personId", "invalid person id");
    if (!personID) return;
    bool done = writeOr404(h, w, "RemoveMediaPerson", [&](db::Connection& conn, std::string& refusal) {
        return library::RemoveMediaPerson(conn, *id, *personID, refusal);
    });
    if (done) replyStatus(w, "unlinked");
}

// ---- person groups ------------------------------------------------------------------

void ListPersonGroups(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto groups = library::ListPersonGroups(*h.db);
    if (!groups) return internalError(w, "ListPersonGroups", groups.error());
    writeJSON(w, listJSON(*groups, toJSON));
}

void CreatePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name;
    // Optionals, so the library can tell a field the body left out from one sent as an empty
    // string.
    std::optional<std::string> color, icon;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name).get("color", color).get("icon", icon); })) return;
    // A new group depends on no existing row, so there is no 404 case and a failure here is an
    // internal error.
    auto id = library::CreatePersonGroup(*h.db, name, color, icon);
    if (!id) return internalError(w, "CreatePersonGroup", id.error());
    replyCreated(w, *id);
}

void UpdatePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    library::PersonGroupEdit edit;
    if (!decodeJSON(req, w,
                    [&](JSONFields& f) { f.get("name", edit.Name).get("color", edit.Color).get("icon", edit.Icon); }))
        return;
    // The lambda captures id and edit by reference, which relies on writeOr404 running it before
    // it returns.
    bool done = writeOr404(h, w, "UpdatePersonGroup", [&](db::Connection& conn, std::string& refusal) {
        return library::UpdatePersonGroup(conn, *id, edit, refusal);
    });
    if (done) replyStatus(w, "updated");
}

void DeletePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = writeOr404(h, w, "DeletePersonGroup", [&](db::Connection& conn, std::string& refusal) {
        return library::DeletePersonGroup(conn, *id, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

void AddPersonToGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t personID = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("person_id", personID); })) return;
    bool done = writeOr404(h, w, "AddPersonToGroup", [&](db::Connection& conn, std::string& refusal) {
        // The group id from the path comes first, the person id from the body second. Both are
        // integers, so swapping them would still compile.
        return library::AddPersonToGroup(conn, *id, personID, refusal);
    });
    if (done) replyStatus(w, "added");
}

void RemovePersonFromGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto personID = pathIDOr(req, w, "personId", "invalid person id");
    if (!personID) return;
    bool done = writeOr404(h, w, "RemovePersonFromGroup", [&](db::Connection& conn, std::string& refusal) {
        return library::RemovePersonFromGroup(conn, *id, *personID, refusal);
    });
    if (done) replyStatus(w, "removed");
}

// ---- milestones ----------------------------------------------------------------------

void ListMilestones(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto list = library::ListMilestones(*h.db, *id);
    if (!list) return internalError(w, "ListMilestones", list.error());
    writeJSON(w, listJSON(*list, toJSON));
}

void CreateMilestone(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    constexpr std::string_view kRequired = "date and label required";
    std::string date, label;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("date", date).get("label", label); }, kRequired))
        return;
    // Both strings start empty, so a missing field and an empty one get the same 400. Only
    // presence is tested here, not the form of the date.
    if (date.empty() || label.empty()) return w.error(400, kRequired);
    // Nothing may be written after this call: createOr404 handles the success reply too, whereas
    // callers of writeOr404 add theirs.
    createOr404(h, w, "CreateMilestone", [&](db::Connection& conn, std::string& refusal) {
        return library::CreateMilestone(conn, *id, date, label, refusal);
    });
}

void DeleteMilestone(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!pathID(req, w)) return;
    auto milestoneID = pathID(req, w, "milestoneId");
    if (!milestoneID) return;
    bool done = writeOr404(h, w, "DeleteMilestone", [&](db::Connection& conn, std::string& refusal) {
        return library::DeleteMilestone(conn, *milestoneID, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

// ---- person tags -----------------------------------------------------------------------

void GetPersonTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto list = library::PersonTags(*h.db, *id);
    if (!list) return internalError(w, "GetPersonTags", list.error());
    writeJSON(w, listJSON(*list, toJSON));
}

void AddPersonTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    constexpr std::string_view kRequired = "tag_id required";
    int64_t tagID = 0;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("tag_id", tagID); }, kRequired))
        return;
    // As in MergePersons, 0 counts as missing, so the library is not called for it.
    if (tagID == 0) return w.error(400, kRequired);
    bool done = writeOr404(h, w, "AddPersonTag", [&](db::Connection& conn, std::string& refusal) {
        return library::AddPersonTag(conn, *id, tagID, refusal);
    });
    if (done) replyStatus(w, "added");
}

void RemovePersonTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto tagID = pathIDOr(req, w, "tagId", "invalid tag id");
    if (!tagID) return;
    bool done = writeOr404(h, w, "RemovePersonTag", [&](db::Connection& conn, std::string& refusal) {
        return library::RemovePersonTag(conn, *id, *tagID, refusal);
    });
    if (done) replyStatus(w, "removed");
}

}  // namespace mavlet::api
