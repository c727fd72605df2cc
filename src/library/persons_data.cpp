/*
 * Deletes a person with its dependent rows and reads out a person's record and lists. The deletion
 * first notes the person's files and which of them other rows still name, since that can't be read
 * once the rows are gone. The remaining functions only read and can be called in any order.
 */
#include "library/persons_data.h"

#include "library/person_portraits.h"

namespace mavlet::library {

namespace {

// Tells whether another person or any media item names the file. The person's own row is left out,
// so the answer already holds for the time after its deletion. A portrait that AddMediaPerson took
// from a thumbnail counts through its media row: 0 persons plus 1 item gives true.
Result<bool> namedElsewhere(db::Connection& conn, const std::string& file, int64_t person) {
    auto n = conn.QueryInt(
        "SELECT (SELECT COUNT(*) FROM persons WHERE profile_image_path = ?1 AND id <> ?2) + "
        "(SELECT COUNT(*) FROM media WHERE thumb_path = ?1)",
        file, person);
    if (!n) return n.error();
    return n->value_or(0) > 0;
}

}  // namespace

Result<std::optional<std::string>> PersonName(db::Database& database, int64_t personID) {
    std::optional<std::string> name;
    Status st = database.Query(
        "SELECT name FROM persons WHERE id = ?", [&](const db::Row& r) { name = r.text(0); }, personID);
    if (!st) return st.error();
    return name;
}

Result<ErasedPerson> ErasePersonRows(db::Connection& conn, int64_t id, const std::string& name) {
    ErasedPerson files;
    files.Name = name;
    Status read = conn.Query(
        "SELECT faces_folder_path, profile_image_path FROM persons WHERE id = ?",
        [&](const db::Row& r) {
            files.FacesFolder = r.optText(0);
            files.Portrait = r.optText(1);
        },
        id);
    if (!read) return read.error();
    auto sameName = conn.QueryInt("SELECT COUNT(*) FROM persons WHERE name = ? AND id <> ?", files.Name, id);
    if (!sameName) return sameName.error();
    files.NameShared = sameName->value_or(0) > 0;
    // A NULL or empty column names no file, so there is nothing to look up.
    if (files.Portrait && !files.Portrait->empty()) {
        auto shared = namedElsewhere(conn, *files.Portrait, id);
        if (!shared) return shared.error();
        files.PortraitShared = *shared;
    }
    // Checked apart from the column, which may name another file: person 7 can show a thumbnail
    // while person_7.jpg is a different name.
    auto ownShared = namedElsewhere(conn, PortraitFileName(id), id);
    if (!ownShared) return ownShared.error();
    files.OwnPortraitShared = *ownShared;

    // Milestones, person tags and the change history go with the person row
    // through their cascades.
    const char* steps[] = {
        "DELETE FROM face_embeddings WHERE media_person_id IN (SELECT id FROM media_persons WHERE person_id = ?1)",
        "DELETE FROM media_persons WHERE person_id = ?1",
        "DELETE FROM tag_suggestions WHERE person_id = ?1",
        "DELETE FROM person_group_members WHERE person_id = ?1",
        "DELETE FROM custom_field_values WHERE object_type = 'person' AND object_id = ?1",
        "DELETE FROM tags WHERE is_person_tag = 1 AND name = ?2 "
        "AND NOT EXISTS (SELECT 1 FROM persons WHERE name = ?2 AND id <> ?1)",
        "DELETE FROM persons WHERE id = ?1",
    };
    // Embeddings are found through the person's links and must go before them. The person tag goes
    // only when nobody else has the name, and the person row comes last. A failing step leaves the
    // earlier deletes done, so the caller needs a transaction to undo them.
    for (const char* sql : steps) {
        if (auto r = conn.Exec(sql, id, files.Name); !r) return r.error();
    }
    return files;
}

std::optional<PersonRecord> ReadPersonRecord(db::Database& database, int64_t id) {
    std::optional<PersonRecord> person;
    Status st = database.Query(
        "SELECT id, name, aliases, nickname, birthday, relationship, notes, profile_image_path, created_at "
        "FROM persons WHERE id = ?",
        [&](const db::Row& r) {
            // Filled by position, so the columns must stay in the order of the record's fields.
            person = PersonRecord{r.int64(0),   r.text(1),    r.optText(2), r.optText(3), r.optText(4),
                                  r.optText(5), r.optText(6), r.optText(7), r.text(8)};
        },
        id);
    // A failed read gives the same empty result as a missing person.
    if (!st) return std::nullopt;
    return person;
}

Result<PersonLists> CollectPersonLists(db::Database& database, int64_t id) {
    PersonLists lists;
    // An empty title counts as none: '' with the original name a.mp4 gives a.mp4. The LEFT JOIN
    // keeps links whose media row is missing, with an empty title.
    Status st = database.Query(
        "SELECT mp.media_id, COALESCE(NULLIF(m.display_title, ''), NULLIF(m.original_name, ''), ''), "
        "COALESCE(mp.auto_tagged, 0), COALESCE(mp.confirmed, 0) "
        "FROM media_persons mp LEFT JOIN media m ON m.id = mp.media_id WHERE mp.person_id = ?",
        [&](const db::Row& r) {
            lists.Links.push_back(PersonMediaLink{r.int64(0), r.text(1), r.int64(2) == 1, r.int64(3) == 1});
        },
        id);
    // Each further query runs only if those before it succeeded, so st ends up holding the first
    // failure.
    if (st) {
        st = database.Query(
            "SELECT g.id, g.name FROM person_groups g JOIN person_group_members m ON m.group_id = g.id "
            "WHERE m.person_id = ? ORDER BY g.id",
            [&](const db::Row& r) {
                lists.Groups.push_back(PersonGroupEntry{r.int64(0), r.text(1)});
            },
            id);
    }
    if (st) {
        st = database.Query(
            "SELECT date, label FROM person_milestones WHERE person_id = ? ORDER BY date, id",
            [&](const db::Row& r) {
                lists.Milestones.push_back(PersonMilestone{r.text(0), r.text(1)});
            },
            id);
    }
    if (st) {
        st = database.Query(
            "SELECT media_id, confidence, status FROM tag_suggestions WHERE person_id = ? ORDER BY id",
            [&](const db::Row& r) {
                lists.Suggestions.push_back(PersonSuggestion{r.int64(0), r.real(1), r.text(2)});
            },
            id);
    }
    if (!st) return st.error();
    // Reached only with all four lists read; a person without entries gets empty ones.
    return lists;
}

}  // namespace mavlet::library
