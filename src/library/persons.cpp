/*
 * Keeps persons and the rows that hang on them in SQLite: media links, groups, milestones and
 * tags. The full list gathers its statistics in one pass over the links and joins them to the
 * persons in memory, while a single person gets them from subqueries. Edits that take a connection
 * first check that the rows they name exist, then run their statements on that connection, so the
 * caller's transaction covers the check and the writes. Reads go through the database object, and
 * new persons and groups are inserted through its writer.
 */
#include "library/persons.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>
#include <string_view>

#include "applog/applog.h"
#include "db/change_stamp.h"
#include "db/writer.h"
#include "library/field_edits.h"
#include "platform/text.h"

namespace mavlet::library {
namespace {

// Ends in a comma because one of the two tails below must follow, adding columns 13 to 16 and the
// FROM clause. readPerson goes by position, so a column put in here shifts every index after it,
// and both tails must keep the same four columns in the same order.
constexpr std::string_view kPersonColumns =
    "SELECT p.id, p.name, p.aliases, p.nickname, p.birthday, p.relationship, p.notes, p.profile_image_path, "
    "p.favorite, COALESCE(p.rating, 0), p.faces_folder_path, p.created_at, COALESCE(p.auto_detected, 0), ";

// Every column of one person with the statistics over its media links.
// Media in the trash count.
constexpr std::string_view kPersonStatistics =
    "(SELECT COUNT(DISTINCT mp.media_id) FROM media_persons mp WHERE mp.person_id = p.id), "
    "(SELECT COALESCE(SUM(m.duration_seconds), 0) FROM media_persons mp JOIN media m ON m.id = mp.media_id "
    "  WHERE mp.person_id = p.id), "
    "(SELECT MIN(m.date_created) FROM media_persons mp JOIN media m ON m.id = mp.media_id "
    "  WHERE mp.person_id = p.id), "
    "(SELECT MAX(m.date_created) FROM media_persons mp JOIN media m ON m.id = mp.media_id "
    "  WHERE mp.person_id = p.id) "
    "FROM persons p";

// The persons' rows without statistics, for the list that adds them itself.
constexpr std::string_view kNoStatistics = "0, 0, NULL, NULL FROM persons p";

// Fills everything but Tags, which come from a separate query. Works for both tails: with
// kNoStatistics the last four fields become 0, 0 and two empty dates.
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
    // A NULL favorite does not equal 1, so it reads as false without a COALESCE in the query.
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
Result<std::map<int64_t, std::vector<PersonTagItem>>> allPersonTags(db::Connection& conn) {
    std::map<int64_t, std::vector<PersonTagItem>> byPerson;
    Status st = conn.Query(
        "SELECT pt.person_id, t.id, t.name, t.color FROM person_tags pt JOIN tags t ON t.id = pt.tag_id "
        "ORDER BY pt.person_id, t.name, t.id",
        [&](const db::Row& r) {
            // Rows of one person arrive sorted by name, so appending keeps that order. A person
            // without tags gets no entry at all.
            byPerson[r.int64(0)].push_back({r.int64(1), r.text(2), r.optText(3)});
        });
    if (!st) return st.error();
    return byPerson;
}

// Every person's statistics from one pass over the links, in the order of
// their media ids: the media rows are then read in file order, where going
// person by person reads them at random. The durations are added up in the
// order of the links, as SUM over the person index does, so the totals are
// the same to the last digit. The media rows are read through a narrow index
// of the three columns wanted: reading them from the table's rows touched
// most of its pages at a million items (the planner prefers the row lookup
// by id, hence INDEXED BY).
struct PersonFigures {
    int64_t count = 0;
    double totalDuration = 0;
    // Both stay empty while no linked media item with a date has been seen.
    std::optional<std::string> first, last;
};
using FiguresByPerson = std::unordered_map<int64_t, PersonFigures>;

Result<FiguresByPerson> addUpLinks(db::Connection& conn) {
    // Durations wait here with their link ids because the rows arrive by media id, while
    // floating-point sums depend on the order of adding.
    struct Gathered {
        std::vector<std::pair<int64_t, double>> durations;  // by link id
        PersonFigures figures;
    };
    std::unordered_map<int64_t, Gathered> byPerson;
    Status st = conn.Query(
        "SELECT mp.person_id, mp.id, m.duration_seconds, m.date_created FROM media_persons mp "
        "LEFT JOIN media m INDEXED BY idx_media_person_figures ON m.id = mp.media_id ORDER BY mp.media_id",
        [&](const db::Row& r) {
            Gathered& g = byPerson[r.int64(0)];
            PersonFigures& s = g.figures;
            // The LEFT JOIN keeps a link whose media row is missing, so it counts here just as in
            // the single-person query, which counts links without joining media.
            ++s.count;
            // NULL durations are left out as SUM leaves them out; with none at all the total stays
            // 0, like the COALESCE in the single-person query.
            if (!r.isNull(2)) g.durations.emplace_back(r.int64(1), r.real(2));
            if (!r.isNull(3)) {  // copied only when it is a new first or last
                const std::string_view date = r.textView(3);
                // Dates are compared as text, which is also how MIN and MAX treat them in the
                // single-person query. That gives time order for forms such as 2023-05-01 and
                // 2023-11-30, where the larger unit comes first.
                if (!s.first || date < *s.first) s.first = std::string(date);
                if (!s.last || date > *s.last) s.last = std::string(date);
            }
        });
    if (!st) return st.error();
    FiguresByPerson out;
    out.reserve(byPerson.size());
    for (auto& [person, g] : byPerson) {
        // Pairs compare by link id first. Durations that arrived as (9, 0.3) and (4, 0.1) are
        // therefore added as 0.1, then 0.3.
        std::sort(g.durations.begin(), g.durations.end());
        for (const auto& d : g.durations) g.figures.totalDuration += d.second;
        out.emplace(person, std::move(g.figures));
    }
    return out;
}

// Kept with the connection until a write to the links or to their media's
// duration and dates.
Result<FiguresByPerson> allLinkStatistics(db::Connection& conn) {
    // Outlives the list kept by ListPersons: renaming a person drops that list but not these
    // figures, so rebuilding it needs no new pass over all links.
    return db::RememberedWhileFigure<FiguresByPerson>(conn, "library.persons.figures", "person_figures",
                                                      [&] { return addUpLinks(conn); });
}

// Overwrites the placeholders that kNoStatistics put into the row; the fields set here must be the
// same four that kPersonStatistics delivers.
void addStatistics(Person& p, const PersonFigures& s) {
    p.VideoCount = s.count;
    p.TotalDuration = s.totalDuration;
    p.FirstSeen = s.first;
    p.LastSeen = s.last;
}

}  // namespace

// The first name must match as a whole, the second as a prefix: "Tier: Hund" is a placeholder,
// "Unbenannt 2" is not. UpdatePerson relies on this to decide whether a new name ends the detected
// state.
bool isPlaceholderPersonName(const std::string& name) { return name == "Unbenannt" || startsWith(name, "Tier:"); }

// ---- persons -------------------------------------------------------------------

namespace {

// Runs three reads on one connection, then joins figures and tags to the persons by id. A failure
// in any of them fails the whole list, so no caller sees persons with part of their data.
Result<std::vector<Person>> listPersonsOn(db::Connection& conn) {
    std::vector<Person> persons;
    Status st = conn.Query(std::string(kPersonColumns) + std::string(kNoStatistics) + " ORDER BY p.name, p.id",
                           [&](const db::Row& r) { persons.push_back(readPerson(r)); });
    if (!st) return st.error();
    auto stats = allLinkStatistics(conn);
    if (!stats) return stats.error().wrap("statistics");
    for (auto& p : persons) {
        // A person without links has no entry and keeps the zeros and empty dates of its row.
        if (auto it = stats->find(p.ID); it != stats->end()) addStatistics(p, it->second);
    }
    auto tags = allPersonTags(conn);
    if (!tags) return tags.error().wrap("tags");
    for (auto& p : persons) {
        // The tag map was built for this call and each person id occurs once, so the lists can be
        // moved out instead of copied.
        if (auto it = tags->find(p.ID); it != tags->end()) p.Tags = std::move(it->second);
    }
    return persons;
}

}  // namespace

// The library page asks for the list each time it opens: it is kept with
// the connection until the next write.
Result<std::vector<Person>> ListPersons(db::Database& database) {
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    // The kept list belongs to a connection, so the lookup and the queries behind it must use the
    // same leased one.
    return db::Remembered<std::vector<Person>>(**lease, "library.persons", [&] { return listPersonsOn(**lease); });
}

Result<std::optional<Person>> GetPerson(db::Database& database, int64_t id) {
    // Stays empty when no row matches, which lets the caller tell a missing person from a failed
    // query.
    std::optional<Person> person;
    Status st = database.Query(
        std::string(kPersonColumns) + std::string(kPersonStatistics) + " WHERE p.id = ?",
        [&](const db::Row& r) { person = readPerson(r); }, id);
    if (!st) return st.error();
    return person;
}

Result<int64_t> CreatePerson(db::Database& database, const NewPerson& p) {
    auto r = database.Writer().Exec(
        "INSERT INTO persons (name, nickname, birthday, relationship, notes) VALUES (?, ?, ?, ?, ?)", p.Name,
        p.Nickname, p.Birthday, p.Relationship, p.Notes);
    if (!r) return r.error();
    // The person row is already written at this point, so the tag's failure must not turn the call
    // into an error: the caller would take the person as not created.
    if (auto tag = database.Writer().Exec("INSERT INTO tags (name, is_person_tag) VALUES (?, 1)", p.Name); !tag) {
        LOGF("CreatePerson: person tag for %lld: %s", static_cast<long long>(r->lastInsertId),
             tag.error().message.c_str());
    }
    // Still the result of the first insert, so this is the person's id and not the tag's.
    return r->lastInsertId;
}

Status UpdatePerson(db::Connection& conn, int64_t id, const PersonEdit& edit, std::string& refusal) {
    // Checked up front because an UPDATE on a missing id would succeed without changing a row.
    if (Status s = requireRow(conn, "persons", id, "person not found", refusal); !s) return s;
    FieldEdits edits;
    edits.text("name", edit.Name);
    edits.text("nickname", edit.Nickname);
    edits.text("birthday", edit.Birthday);
    edits.text("relationship", edit.Relationship);
    edits.text("notes", edit.Notes);
    edits.flag("favorite", edit.Favorite);
    edits.integer("rating", edit.Rating);
    if (Status s = edits.apply(conn, "persons", id); !s) return s;
    // Only an edit that carries a name can end the detected state. Changing just the rating leaves
    // the mark, and so does renaming to "Tier: Hund".
    if (edit.Name && !isPlaceholderPersonName(*edit.Name)) {
        // The second condition leaves the row unwritten when the person is a regular one already.
        auto r = conn.Exec("UPDATE persons SET auto_detected = 0 WHERE id = ? AND auto_detected = 1", id);
        if (!r) return r.error();
    }
    return OkStatus();
}

Status DeletePerson(db::Connection& conn, int64_t id, std::string& refusal) {
    if (Status s = requireRow(conn, "persons", id, "person not found", refusal); !s) return s;
    // The person row goes last, so no link or membership names a person that is already gone.
    return execAll(conn,
                   {"DELETE FROM media_persons WHERE person_id = ?",
                    "DELETE FROM person_group_members WHERE person_id = ?", "DELETE FROM persons WHERE id = ?"},
                   id);
}

Result<bool> MergePersons(db::Connection& conn, int64_t keep, int64_t merge) {
    // Both rows are checked before the first step runs, which is what makes false mean that
    // nothing changed.
    for (int64_t id : {keep, merge}) {
        auto found = rowExists(conn, "persons", id);
        if (!found) return found.error();
        if (!*found) return false;
    }
    // The order matters. OR IGNORE skips a row that would duplicate one of the kept person, and
    // the DELETE after it clears what was skipped. If person 1 has media 10 and person 2 has media
    // 10 and 11, merging 2 into 1 moves the link to 11 and then deletes person 2's link to 10.
    // Suggestions and milestones move with a plain UPDATE, so a conflict there would fail the
    // merge. The merged person's row goes last, when nothing should refer to it.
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
        // SQLite counts parameters up to the highest number used, so a step that names only ?2
        // still accepts both values.
        if (auto r = conn.Exec(sql, keep, merge); !r) return r.error();
    }
    return true;
}

// ---- media links -----------------------------------------------------------------

Result<std::vector<LinkedPerson>> MediaPersons(db::Database& database, int64_t mediaID) {
    std::vector<LinkedPerson> list;
    // GROUP BY lists a person once even if several link rows join it to the item.
    Status st = database.Query(
        "SELECT p.id, p.name, p.nickname, p.profile_image_path FROM persons p "
        "JOIN media_persons mp ON mp.person_id = p.id WHERE mp.media_id = ? GROUP BY p.id ORDER BY p.name, p.id",
        [&](const db::Row& r) {
            list.push_back({r.int64(0), r.text(1), r.optText(2), r.optText(3)});
        },
        mediaID);
    if (!st) return st.error();
    return list;
}

Result<bool> AddMediaPerson(db::Connection& conn, int64_t mediaID, int64_t personID, std::string& refusal) {
    if (Status s = requireRow(conn, "media", mediaID, "media not found", refusal); !s) return s.error();
    if (Status s = requireRow(conn, "persons", personID, "person not found", refusal); !s) return s.error();
    // Counts every link of the item, whether confirmed or not.
    auto count = conn.QueryInt("SELECT COUNT(*) FROM media_persons WHERE media_id = ?", mediaID);
    if (!count) return count.error();
    // Comes before the insert, so on an item with three persons the answer is false even for a
    // person who is one of them.
    if (count->value_or(0) >= 3) return false;
    // Linking someone again leaves the existing row and its confirmed value alone, and the call
    // still returns true.
    auto link = conn.Exec("INSERT OR IGNORE INTO media_persons (media_id, person_id, confirmed) VALUES (?, ?, 1)",
                          mediaID, personID);
    if (!link) return link.error();
    // Fills the portrait only while the column is NULL, so a chosen one is never replaced. The
    // last condition keeps an item without a thumbnail from storing an empty name.
    auto portrait = conn.Exec(
        "UPDATE persons SET profile_image_path = (SELECT thumb_path FROM media WHERE id = ?1) "
        "WHERE id = ?2 AND profile_image_path IS NULL "
        "AND COALESCE((SELECT thumb_path FROM media WHERE id = ?1), '') <> ''",
        mediaID, personID);
    if (!portrait) return portrait.error();
    return true;
}

Status RemoveMediaPerson(db::Connection& conn, int64_t mediaID, int64_t personID, std::string& refusal) {
    if (Status s = requireRow(conn, "media", mediaID, "media not found", refusal); !s) return s;
    // The DELETE alone could not tell an unknown person from a missing link; only the first is
    // refused.
    if (Status s = requireRow(conn, "persons", personID, "person not found", refusal); !s) return s;
    return statusOf(conn.Exec("DELETE FROM media_persons WHERE media_id = ? AND person_id = ?", mediaID, personID));
}

// ---- person groups ------------------------------------------------------------------

Result<std::vector<PersonGroup>> ListPersonGroups(db::Database& database) {
    std::vector<PersonGroup> groups;
    // A group without a position sorts by its id: group 5 with a NULL sort_order comes between
    // positions 4 and 6, and equal places are settled by id.
    Status st = database.Query(
        "SELECT id, name, color, icon, sort_order FROM person_groups ORDER BY COALESCE(sort_order, id), id",
        [&](const db::Row& r) {
            groups.push_back({r.int64(0), r.text(1), r.optText(2), r.optText(3), r.optInt64(4), {}});
        });
    if (!st) return st.error();
    std::map<int64_t, std::vector<Person>> members;
    // Gives one row per membership, so a person in two groups appears as a separate copy in each.
    st = database.Query(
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
    if (!st) return st.error().wrap("members");
    for (auto& g : groups) {
        // A group without members has no entry here and keeps its empty list.
        if (auto it = members.find(g.ID); it != members.end()) g.Persons = std::move(it->second);
    }
    return groups;
}

Result<int64_t> CreatePersonGroup(db::Database& database, const std::string& name,
                                  const std::optional<std::string>& color, const std::optional<std::string>& icon) {
    return insertedID(
        database.Writer().Exec("INSERT INTO person_groups (name, color, icon) VALUES (?, ?, ?)", name, color, icon));
}

Status UpdatePersonGroup(db::Connection& conn, int64_t id, const PersonGroupEdit& edit, std::string& refusal) {
    if (Status s = requireRow(conn, "person_groups", id, "group not found", refusal); !s) return s;
    FieldEdits edits;
    edits.text("name", edit.Name);
    edits.text("color", edit.Color);
    edits.text("icon", edit.Icon);
    return edits.apply(conn, "person_groups", id);
}

Status DeletePersonGroup(db::Connection& conn, int64_t id, std::string& refusal) {
    if (Status s = requireRow(conn, "person_groups", id, "group not found", refusal); !s) return s;
    // Memberships go before the group they name; the persons themselves stay.
    return execAll(
        conn, {"DELETE FROM person_group_members WHERE group_id = ?", "DELETE FROM person_groups WHERE id = ?"}, id);
}

Status AddPersonToGroup(db::Connection& conn, int64_t groupID, int64_t personID, std::string& refusal) {
    if (Status s = requireRow(conn, "person_groups", groupID, "group not found", refusal); !s) return s;
    if (Status s = requireRow(conn, "persons", personID, "person not found", refusal); !s) return s;
    // Adding a member again is ignored and reported as success.
    return statusOf(
        conn.Exec("INSERT OR IGNORE INTO person_group_members (group_id, person_id) VALUES (?, ?)", groupID, personID));
}

Status RemovePersonFromGroup(db::Connection& conn, int64_t groupID, int64_t personID, std::string& refusal) {
    if (Status s = requireRow(conn, "person_groups", groupID, "group not found", refusal); !s) return s;
    if (Status s = requireRow(conn, "persons", personID, "person not found", refusal); !s) return s;
    return statusOf(
        conn.Exec("DELETE FROM person_group_members WHERE group_id = ? AND person_id = ?", groupID, personID));
}

// ---- milestones ----------------------------------------------------------------------

Result<std::vector<Milestone>> ListMilestones(db::Database& database, int64_t personID) {
    std::vector<Milestone> list;
    // Sorts dates as text, with the id settling equal dates. An unknown person gives an empty
    // list, not a refusal.
    Status st = database.Query(
        "SELECT id, person_id, date, label FROM person_milestones WHERE person_id = ? ORDER BY date, id",
        [&](const db::Row& r) {
            list.push_back(Milestone{r.int64(0), r.int64(1), r.text(2), r.text(3)});
        },
        personID);
    if (!st) return st.error();
    return list;
}

Result<int64_t> CreateMilestone(db::Connection& conn, int64_t personID, const std::string& date,
                                const std::string& label, std::string& refusal) {
    // Gives the caller the refusal text for an unknown person before anything is inserted.
    if (Status s = requireRow(conn, "persons", personID, "person not found", refusal); !s) return s.error();
    return insertedID(
        conn.Exec("INSERT INTO person_milestones (person_id, date, label) VALUES (?, ?, ?)", personID, date, label));
}

Status DeleteMilestone(db::Connection& conn, int64_t milestoneID, std::string& refusal) {
    // Unlike removing a link, deleting a milestone a second time is refused, because the milestone
    // is itself the row the request names.
    if (Status s = requireRow(conn, "person_milestones", milestoneID, "milestone not found", refusal); !s) return s;
    return statusOf(conn.Exec("DELETE FROM person_milestones WHERE id = ?", milestoneID));
}

// ---- person tags -----------------------------------------------------------------------

Result<std::vector<PersonTagItem>> PersonTags(db::Database& database, int64_t personID) {
    std::vector<PersonTagItem> list;
    // Uses the same order as allPersonTags, so a person's tags look alike here and in the full
    // list.
    Status st = database.Query(
        "SELECT t.id, t.name, t.color FROM person_tags pt JOIN tags t ON t.id = pt.tag_id "
        "WHERE pt.person_id = ? ORDER BY t.name, t.id",
        [&](const db::Row& r) {
            list.push_back(PersonTagItem{r.int64(0), r.text(1), r.optText(2)});
        },
        personID);
    if (!st) return st.error();
    return list;
}

Status AddPersonTag(db::Connection& conn, int64_t personID, int64_t tagID, std::string& refusal) {
    if (Status s = requireRow(conn, "persons", personID, "person not found", refusal); !s) return s;
    if (Status s = requireRow(conn, "tags", tagID, "tag not found", refusal); !s) return s;
    // A tag the person already has is ignored, so repeating the call changes nothing.
    return statusOf(conn.Exec("INSERT OR IGNORE INTO person_tags (person_id, tag_id) VALUES (?, ?)", personID, tagID));
}

Status RemovePersonTag(db::Connection& conn, int64_t personID, int64_t tagID, std::string& refusal) {
    if (Status s = requireRow(conn, "persons", personID, "person not found", refusal); !s) return s;
    if (Status s = requireRow(conn, "tags", tagID, "tag not found", refusal); !s) return s;
    // Deletes the link only; the tag stays in the general list for other persons.
    return statusOf(conn.Exec("DELETE FROM person_tags WHERE person_id = ? AND tag_id = ?", personID, tagID));
}

}  // namespace mavlet::library
