#include "api/library/persons.h"

#include <map>
#include <string_view>

#include "api/core/or_null.h"
#include "api/media/field_edits.h"
#include "applog/applog.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

// A path id with the route's own error text.
std::optional<int64_t> pathIDOr(const http::Request& req, http::ResponseWriter& w, std::string_view name,
                                std::string_view message) {
    auto id = parseID(req.pathParam(name));
    if (!id) w.error(400, message);
    return id;
}

void replyCreated(http::ResponseWriter& w, int64_t id) { writeJSON(w, {{"id", id}, {"status", "created"}}); }

// Every column of persons with the statistics over the person's media links.
// Media in the trash count.
constexpr std::string_view kPersonSelect =
    "SELECT p.id, p.name, p.aliases, p.nickname, p.birthday, p.relationship, p.notes, p.profile_image_path, "
    "p.favorite, COALESCE(p.rating, 0), p.faces_folder_path, p.created_at, COALESCE(p.auto_detected, 0), "
    "(SELECT COUNT(DISTINCT mp.media_id) FROM media_persons mp WHERE mp.person_id = p.id), "
    "(SELECT COALESCE(SUM(m.duration_seconds), 0) FROM media_persons mp JOIN media m ON m.id = mp.media_id "
    "  WHERE mp.person_id = p.id), "
    "(SELECT MIN(m.date_created) FROM media_persons mp JOIN media m ON m.id = mp.media_id "
    "  WHERE mp.person_id = p.id), "
    "(SELECT MAX(m.date_created) FROM media_persons mp JOIN media m ON m.id = mp.media_id "
    "  WHERE mp.person_id = p.id) "
    "FROM persons p";

Person readPerson(const db::Row& r) {
    Person p;
    p.ID = r.int64(0);
    p.Name = r.text(1);
    p.Aliases = r.optText(2);
    p.Nickname = r.optText(3);
    p.Birthday = r.optText(4);
    p.Relationship = r.optText(5);
    p.Notes = r.optText(6);
    p.ProfileImagePath = r.optText(7);
    p.Favorite = r.optInt64(8) == 1;
    p.Rating = r.int64(9);
    p.FacesFolderPath = r.optText(10);
    p.CreatedAt = r.text(11);
    p.AutoDetected = r.int64(12) == 1;
    p.VideoCount = r.int64(13);
    p.TotalDuration = r.real(14);
    p.FirstSeen = r.optText(15);
    p.LastSeen = r.optText(16);
    return p;
}

// The tags of every person, by person id, in name order.
Result<std::map<int64_t, std::vector<PersonTagItem>>> allPersonTags(db::Database& database) {
    std::map<int64_t, std::vector<PersonTagItem>> byPerson;
    Status st = database.Query(
        "SELECT pt.person_id, t.id, t.name, t.color FROM person_tags pt JOIN tags t ON t.id = pt.tag_id "
        "ORDER BY pt.person_id, t.name, t.id",
        [&](const db::Row& r) {
            byPerson[r.int64(0)].push_back({r.int64(1), r.text(2), r.optText(3)});
        });
    if (!st) return st.error();
    return byPerson;
}

// Runs fn in one write transaction; a `refusal` set by fn (a missing row the
// request names) is answered as 404 with that text, any other failure
// through internalError.
template <typename Fn>
bool writeOr404(Handler& h, http::ResponseWriter& w, std::string_view tag, Fn&& fn) {
    std::string refusal;
    Status st = h.db->Transaction([&](db::Connection& conn) { return fn(conn, refusal); });
    if (!refusal.empty()) {
        w.error(404, refusal);
        return false;
    }
    if (!st) {
        internalError(w, tag, st.error());
        return false;
    }
    return true;
}

// Refuses (404 `message`) when no row of `table` has this id.
Status requireRow(db::Connection& conn, const char* table, int64_t id, const char* message, std::string& refusal) {
    auto found = rowExists(conn, table, id);
    if (!found) return found.error();
    if (*found) return OkStatus();
    refusal = message;
    return Error(message);
}

}  // namespace

ordered_json toJSON(const PersonTagItem& t) {
    ordered_json j;
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["color"] = orNull(t.Color);
    return j;
}

ordered_json toJSON(const Person& p) {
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
    if (!p.Tags.empty()) {
        ordered_json tags = ordered_json::array();
        for (const auto& t : p.Tags) tags.push_back(toJSON(t));
        j["tags"] = std::move(tags);
    }
    return j;
}

ordered_json toJSON(const PersonGroup& g) {
    ordered_json j;
    j["id"] = g.ID;
    j["name"] = g.Name;
    j["color"] = orNull(g.Color);
    j["icon"] = orNull(g.Icon);
    j["sort_order"] = orNull(g.SortOrder);
    if (!g.Persons.empty()) {
        ordered_json persons = ordered_json::array();
        for (const auto& p : g.Persons) persons.push_back(toJSON(p));
        j["persons"] = std::move(persons);
    }
    return j;
}

ordered_json toJSON(const Milestone& m) {
    ordered_json j;
    j["id"] = m.ID;
    j["person_id"] = m.PersonID;
    j["date"] = m.Date;
    j["label"] = m.Label;
    return j;
}

bool isPlaceholderPersonName(const std::string& name) { return name == "Unbenannt" || startsWith(name, "Tier:"); }

// ---- persons -------------------------------------------------------------------

void ListPersons(Handler& h, http::Request&, http::ResponseWriter& w) {
    std::vector<Person> persons;
    Status st = h.db->Query(std::string(kPersonSelect) + " ORDER BY p.name, p.id",
                            [&](const db::Row& r) { persons.push_back(readPerson(r)); });
    if (!st) return internalError(w, "ListPersons", st.error());
    auto tags = allPersonTags(*h.db);
    if (!tags) return internalError(w, "ListPersons/tags", tags.error());
    ordered_json list = ordered_json::array();
    for (auto& p : persons) {
        if (auto it = tags->find(p.ID); it != tags->end()) p.Tags = std::move(it->second);
        list.push_back(toJSON(p));
    }
    writeJSON(w, list);
}

void GetPerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<Person> person;
    Status st = h.db->Query(
        std::string(kPersonSelect) + " WHERE p.id = ?", [&](const db::Row& r) { person = readPerson(r); }, *id);
    if (!st) return internalError(w, "GetPerson", st.error());
    if (!person) return w.error(404, "not found");
    // The single-person view has never carried the detection mark.
    person->AutoDetected = false;
    writeJSON(w, toJSON(*person));
}

void CreatePerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name;
    std::optional<std::string> nickname, birthday, relationship, notes;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("nickname", nickname).get("birthday", birthday);
            f.get("relationship", relationship).get("notes", notes);
        }))
        return;
    if (name.empty()) return w.error(400, "name required");
    auto r = h.db->Exec("INSERT INTO persons (name, nickname, birthday, relationship, notes) VALUES (?, ?, ?, ?, ?)",
                        name, nickname, birthday, relationship, notes);
    if (!r) return internalError(w, "CreatePerson", r.error());
    // Every person gets a person tag of its name, so media items can carry
    // it; a failure here leaves the person without one.
    if (auto tag = h.db->Exec("INSERT INTO tags (name, is_person_tag) VALUES (?, 1)", name); !tag) {
        LOGF("CreatePerson: person tag for %lld: %s", static_cast<long long>(r->lastInsertId),
             tag.error().message.c_str());
    }
    replyCreated(w, r->lastInsertId);
}

void UpdatePerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> name, nickname, birthday, relationship, notes;
    std::optional<bool> favorite;
    std::optional<int64_t> rating;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("nickname", nickname).get("birthday", birthday);
            f.get("relationship", relationship).get("notes", notes).get("favorite", favorite).get("rating", rating);
        }))
        return;
    if (rating && (*rating < 0 || *rating > 5)) return w.error(400, "rating must be 0-5");
    FieldEdits edits;
    edits.text("name", name);
    edits.text("nickname", nickname);
    edits.text("birthday", birthday);
    edits.text("relationship", relationship);
    edits.text("notes", notes);
    edits.flag("favorite", favorite);
    edits.integer("rating", rating);
    if (!edits.empty()) {
        Status st = h.db->Transaction([&](db::Connection& conn) -> Status {
            if (Status s = edits.apply(conn, "persons", *id); !s) return s;
            // A real name makes a detected person a regular one.
            if (name && !isPlaceholderPersonName(*name)) {
                auto r = conn.Exec("UPDATE persons SET auto_detected = 0 WHERE id = ? AND auto_detected = 1", *id);
                if (!r) return r.error();
            }
            return OkStatus();
        });
        if (!st) return internalError(w, "UpdatePerson", st.error());
    }
    replyStatus(w, "updated");
}

void DeletePerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // Milestones, person tags and suggestions go by their cascades; the
    // same-named tag and the portrait file stay.
    Status st = execAll(*h.db,
                        {"DELETE FROM media_persons WHERE person_id = ?",
                         "DELETE FROM person_group_members WHERE person_id = ?", "DELETE FROM persons WHERE id = ?"},
                        *id);
    if (!st) return internalError(w, "DeletePerson", st.error());
    replyStatus(w, "deleted");
}

void MergePersons(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t keep = 0, merge = 0;
    constexpr std::string_view kRequired = "keep_id and merge_id required";
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("keep_id", keep).get("merge_id", merge); }, kRequired))
        return;
    if (keep == 0 || merge == 0) return w.error(400, kRequired);
    if (keep == merge) return w.error(400, "cannot merge person with itself");

    enum class Stage { Begin, Missing, Statements } stage = Stage::Begin;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        stage = Stage::Statements;
        for (int64_t id : {keep, merge}) {
            auto found = rowExists(conn, "persons", id);
            if (!found) return found.error();
            if (!*found) {
                stage = Stage::Missing;
                return Error("person not found");
            }
        }
        // A media item linked to both keeps the kept person's link and flags.
        const char* steps[] = {
            "UPDATE OR IGNORE media_persons SET person_id = ?1 WHERE person_id = ?2",
            "DELETE FROM media_persons WHERE person_id = ?2",
            "UPDATE tag_suggestions SET person_id = ?1 WHERE person_id = ?2",
            "UPDATE OR IGNORE person_group_members SET person_id = ?1 WHERE person_id = ?2",
            "DELETE FROM person_group_members WHERE person_id = ?2",
            "UPDATE person_milestones SET person_id = ?1 WHERE person_id = ?2",
            "DELETE FROM persons WHERE id = ?2",
        };
        for (const char* sql : steps) {
            if (auto r = conn.Exec(sql, keep, merge); !r) return r.error();
        }
        return OkStatus();
    });
    if (st) return replyStatus(w, "merged");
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
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT p.id, p.name, p.nickname, p.profile_image_path FROM persons p "
        "JOIN media_persons mp ON mp.person_id = p.id WHERE mp.media_id = ? GROUP BY p.id ORDER BY p.name, p.id",
        [&](const db::Row& r) {
            ordered_json j;
            j["id"] = r.int64(0);
            j["name"] = r.text(1);
            j["nickname"] = orNull(r.optText(2));
            j["profile_image_path"] = orNull(r.optText(3));
            list.push_back(std::move(j));
        },
        *id);
    if (!st) return internalError(w, "GetMediaPersons", st.error());
    writeJSON(w, list);
}

void AddMediaPerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t personID = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("person_id", personID); })) return;
    // The count and the insert share one write transaction, so concurrent
    // requests cannot link a fourth person.
    bool full = false;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto count = conn.QueryInt("SELECT COUNT(*) FROM media_persons WHERE media_id = ?", *id);
        if (!count) return count.error();
        if (count->value_or(0) >= 3) {
            full = true;
            return Error("media item has three persons");
        }
        auto link = conn.Exec("INSERT OR IGNORE INTO media_persons (media_id, person_id, confirmed) VALUES (?, ?, 1)",
                              *id, personID);
        if (!link) return link.error();
        // A person without a portrait takes the media item's thumbnail.
        auto portrait = conn.Exec(
            "UPDATE persons SET profile_image_path = (SELECT thumb_path FROM media WHERE id = ?1) "
            "WHERE id = ?2 AND profile_image_path IS NULL "
            "AND COALESCE((SELECT thumb_path FROM media WHERE id = ?1), '') <> ''",
            *id, personID);
        if (!portrait) return portrait.error();
        return OkStatus();
    });
    if (full) return w.error(400, R"({"error":"max 3 persons per media"})");
    if (!st) return internalError(w, "AddMediaPerson", st.error());
    replyStatus(w, "linked");
}

void RemoveMediaPerson(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto personID = pathIDOr(req, w, "personId", "invalid person id");
    if (!personID) return;
    auto r = h.db->Exec("DELETE FROM media_persons WHERE media_id = ? AND person_id = ?", *id, *personID);
    if (!r) return internalError(w, "RemoveMediaPerson", r.error());
    replyStatus(w, "unlinked");
}

// ---- person groups ------------------------------------------------------------------

void ListPersonGroups(Handler& h, http::Request&, http::ResponseWriter& w) {
    std::vector<PersonGroup> groups;
    Status st =
        h.db->Query("SELECT id, name, color, icon, sort_order FROM person_groups ORDER BY COALESCE(sort_order, id), id",
                    [&](const db::Row& r) {
                        groups.push_back({r.int64(0), r.text(1), r.optText(2), r.optText(3), r.optInt64(4), {}});
                    });
    if (!st) return internalError(w, "ListPersonGroups", st.error());
    // Members carry the short person form: the other fields stay empty.
    std::map<int64_t, std::vector<Person>> members;
    st = h.db->Query(
        "SELECT gm.group_id, p.id, p.name, p.nickname, p.profile_image_path, p.favorite, COALESCE(p.rating, 0), "
        "(SELECT COUNT(DISTINCT mp.media_id) FROM media_persons mp WHERE mp.person_id = p.id) "
        "FROM person_group_members gm JOIN persons p ON p.id = gm.person_id ORDER BY gm.group_id, p.name, p.id",
        [&](const db::Row& r) {
            Person p;
            p.ID = r.int64(1);
            p.Name = r.text(2);
            p.Nickname = r.optText(3);
            p.ProfileImagePath = r.optText(4);
            p.Favorite = r.optInt64(5) == 1;
            p.Rating = r.int64(6);
            p.VideoCount = r.int64(7);
            members[r.int64(0)].push_back(std::move(p));
        });
    if (!st) return internalError(w, "ListPersonGroups/members", st.error());
    ordered_json list = ordered_json::array();
    for (auto& g : groups) {
        if (auto it = members.find(g.ID); it != members.end()) g.Persons = std::move(it->second);
        list.push_back(toJSON(g));
    }
    writeJSON(w, list);
}

void CreatePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name;
    std::optional<std::string> color, icon;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name).get("color", color).get("icon", icon); })) return;
    auto r = h.db->Exec("INSERT INTO person_groups (name, color, icon) VALUES (?, ?, ?)", name, color, icon);
    if (!r) return internalError(w, "CreatePersonGroup", r.error());
    replyCreated(w, r->lastInsertId);
}

void UpdatePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> name, color, icon;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name).get("color", color).get("icon", icon); })) return;
    FieldEdits edits;
    edits.text("name", name);
    edits.text("color", color);
    edits.text("icon", icon);
    if (!edits.empty()) {
        Status st = h.db->Transaction([&](db::Connection& conn) { return edits.apply(conn, "person_groups", *id); });
        if (!st) return internalError(w, "UpdatePersonGroup", st.error());
    }
    replyStatus(w, "updated");
}

void DeletePersonGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    Status st =
        execAll(*h.db, {"DELETE FROM person_group_members WHERE group_id = ?", "DELETE FROM person_groups WHERE id = ?"}, *id);
    if (!st) return internalError(w, "DeletePersonGroup", st.error());
    replyStatus(w, "deleted");
}

void AddPersonToGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    int64_t personID = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("person_id", personID); })) return;
    bool done = writeOr404(h, w, "AddPersonToGroup", [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = requireRow(conn, "person_groups", *id, "group not found", refusal); !s) return s;
        if (Status s = requireRow(conn, "persons", personID, "person not found", refusal); !s) return s;
        auto r =
            conn.Exec("INSERT OR IGNORE INTO person_group_members (group_id, person_id) VALUES (?, ?)", *id, personID);
        return r ? OkStatus() : Status(r.error());
    });
    if (done) replyStatus(w, "added");
}

void RemovePersonFromGroup(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto personID = pathIDOr(req, w, "personId", "invalid person id");
    if (!personID) return;
    auto r = h.db->Exec("DELETE FROM person_group_members WHERE group_id = ? AND person_id = ?", *id, *personID);
    if (!r) return internalError(w, "RemovePersonFromGroup", r.error());
    replyStatus(w, "removed");
}

// ---- milestones ----------------------------------------------------------------------

void ListMilestones(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, person_id, date, label FROM person_milestones WHERE person_id = ? ORDER BY date, id",
        [&](const db::Row& r) {
            list.push_back(toJSON(Milestone{r.int64(0), r.int64(1), r.text(2), r.text(3)}));
        },
        *id);
    if (!st) return internalError(w, "ListMilestones", st.error());
    writeJSON(w, list);
}

void CreateMilestone(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    constexpr std::string_view kRequired = "date and label required";
    std::string date, label;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("date", date).get("label", label); }, kRequired))
        return;
    if (date.empty() || label.empty()) return w.error(400, kRequired);
    auto r = h.db->Exec("INSERT INTO person_milestones (person_id, date, label) VALUES (?, ?, ?)", *id, date, label);
    if (!r) return internalError(w, "CreateMilestone", r.error());
    replyCreated(w, r->lastInsertId);
}

void DeleteMilestone(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!pathID(req, w)) return;
    auto milestoneID = pathID(req, w, "milestoneId");
    if (!milestoneID) return;
    auto r = h.db->Exec("DELETE FROM person_milestones WHERE id = ?", *milestoneID);
    if (!r) return internalError(w, "DeleteMilestone", r.error());
    replyStatus(w, "deleted");
}

// ---- person tags -----------------------------------------------------------------------

void GetPersonTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT t.id, t.name, t.color FROM person_tags pt JOIN tags t ON t.id = pt.tag_id "
        "WHERE pt.person_id = ? ORDER BY t.name, t.id",
        [&](const db::Row& r) {
            list.push_back(toJSON(PersonTagItem{r.int64(0), r.text(1), r.optText(2)}));
        },
        *id);
    if (!st) return internalError(w, "GetPersonTags", st.error());
    writeJSON(w, list);
}

void AddPersonTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    constexpr std::string_view kRequired = "tag_id required";
    int64_t tagID = 0;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("tag_id", tagID); }, kRequired))
        return;
    if (tagID == 0) return w.error(400, kRequired);
    bool done = writeOr404(h, w, "AddPersonTag", [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = requireRow(conn, "persons", *id, "person not found", refusal); !s) return s;
        if (Status s = requireRow(conn, "tags", tagID, "tag not found", refusal); !s) return s;
        auto r = conn.Exec("INSERT OR IGNORE INTO person_tags (person_id, tag_id) VALUES (?, ?)", *id, tagID);
        return r ? OkStatus() : Status(r.error());
    });
    if (done) replyStatus(w, "added");
}

void RemovePersonTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto tagID = pathIDOr(req, w, "tagId", "invalid tag id");
    if (!tagID) return;
    auto r = h.db->Exec("DELETE FROM person_tags WHERE person_id = ? AND tag_id = ?", *id, *tagID);
    if (!r) return internalError(w, "RemovePersonTag", r.error());
    replyStatus(w, "removed");
}

}  // namespace mavlet::api
