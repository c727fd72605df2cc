/*
 * Reads the columns a sidecar is written from, and brings a sidecar's fields, tags and persons
 * into a media row. Both import forms run in one write transaction and share setTitleWhenEmpty for
 * the title and linkAll for the names. They differ in what a failed name look-up does, in the
 * fields they write and in what they report: ImportSidecar returns counts and adds an audit row,
 * MergeSidecar returns whether it had an effect.
 */
#include "curation/sidecar.h"

#include "audit/audit.h"
#include "library/names.h"
#include "platform/text.h"

namespace mavlet::curation {
namespace {

// Cuts blanks at both ends and keeps those inside. In "  Anna \n" the first kept index is 2 and
// the last is 5, so 5 - 2 + 1 = 4 characters remain; a string of blanks alone gives "".
std::string trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

// Pairs a find-or-create function with the statement that links its id, so that linkAll serves
// tags and persons alike. The lambdas below capture nothing, which lets them convert to plain
// function pointers in a constexpr value. Every link statement must take the media id first and
// the named row's id second.
struct NamedTable {
    Result<int64_t> (*findOrCreate)(db::Connection&, std::string_view name, library::LookupFailure onFailure);
    const char* link;
};
constexpr NamedTable kTags{[](db::Connection& conn, std::string_view name, library::LookupFailure onFailure) {
                               return library::FindOrCreateTag(conn, name, library::NameMatch::Exact, std::nullopt,
                                                               onFailure);
                           },
                           "INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)"};
constexpr NamedTable kPersons{[](db::Connection& conn, std::string_view name, library::LookupFailure onFailure) {
                                  return library::FindOrCreatePerson(conn, name, library::NameMatch::Exact, onFailure);
                              },
                              "INSERT OR IGNORE INTO media_persons (media_id, person_id) VALUES (?, ?)"};

// Links every trimmed, non-empty name to the media item, finding or creating
// its row; returns how many were linked. A failed write fails the whole,
// which the caller's transaction then undoes.
Result<int> linkAll(db::Connection& conn, const NamedTable& table, int64_t mediaID,
                    const std::vector<std::string>& names, library::LookupFailure onFailure) {
    int linked = 0;
    for (const auto& raw : names) {
        const std::string name = trimmed(raw);
        if (name.empty()) continue;
        auto id = table.findOrCreate(conn, name, onFailure);
        if (!id) return id.error();
        // Without a positive id there is no row to link to, so the name is passed over and not
        // counted.
        if (*id <= 0) continue;
        // OR IGNORE skips a link that breaks a uniqueness constraint instead of failing. The count
        // follows names rather than new rows: "Rome" and " Rome " in one list add 2.
        if (auto link = conn.Exec(table.link, mediaID, *id); !link) return link.error();
        ++linked;
    }
    return linked;
}

// The test for an empty title stands in the WHERE clause, so check and write are a single
// statement. A title already filled, or an id without a row, matches nothing and gives false, not
// an error.
Result<bool> setTitleWhenEmpty(db::Connection& conn, int64_t id, const std::string& title) {
    auto r = conn.Exec(
        "UPDATE media SET display_title = ? WHERE id = ? AND (display_title IS NULL OR display_title = '')", title, id);
    if (!r) return r.error();
    return r->changes > 0;
}

}  // namespace

Result<std::optional<SidecarSource>> LoadSidecarSource(db::Database& database, int64_t id) {
    std::optional<SidecarSource> found;
    Status st = database.Query(
        "SELECT path, COALESCE(original_name, ''), display_title, notes, date_created, created_at, chiffre, "
        "media_type, language, rights, publisher FROM media WHERE id = ? AND deleted_at IS NULL",
        [&](const db::Row& r) {
            // Columns are read by position in the member order of SidecarSource, so the SELECT
            // list and these braces must change together. The optional members keep NULL apart
            // from '', while original_name is a plain string and is coalesced to ''.
            found = SidecarSource{r.text(0),    r.text(1),    r.optText(2), r.optText(3), r.optText(4), r.optText(5),
                                  r.optText(6), r.optText(7), r.optText(8), r.optText(9), r.optText(10)};
            return false;
        },
        id);
    if (!st) return st.error();
    return found;
}

Result<SidecarImport> ImportSidecar(db::DBWriter& writer, int64_t id, const SidecarFields& meta,
                                    const std::string& sidecarPath) {
    SidecarImport counts;
    Status st = writer.WriteTx([&](db::Connection& conn) -> Status {
        // The count starts afresh inside the body, so that nothing from an earlier run of it could
        // be added in.
        counts = SidecarImport{};
        if (!meta.Title.empty()) {
            if (auto set = setTitleWhenEmpty(conn, id, meta.Title); !set) return set.error();
            ++counts.Fields;
        }
        if (!meta.Description.empty()) {
            auto r = conn.Exec("UPDATE media SET notes = ? WHERE id = ? AND (notes IS NULL OR notes = '')",
                               meta.Description, id);
            if (!r) return r.error();
            ++counts.Fields;
        }
        if (!meta.Language.empty()) {
            auto r = conn.Exec("UPDATE media SET language = ? WHERE id = ?", meta.Language, id);
            if (!r) return r.error();
            ++counts.Fields;
        }
        auto linkedTags = linkAll(conn, kTags, id, meta.Tags, library::LookupFailure::Fails);
        if (!linkedTags) return linkedTags.error();
        auto linkedPersons = linkAll(conn, kPersons, id, meta.Persons, library::LookupFailure::Fails);
        if (!linkedPersons) return linkedPersons.error();
        counts.Tags = *linkedTags;
        counts.Persons = *linkedPersons;
        // The audit row comes last because its text holds the final counts. A sidecar with a
        // title, a language, two tags and one person, all linked, is recorded as "tags=2 persons=1
        // fields=2 from" and the path.
        return audit::InsertUnchained(conn, "xmp_sidecar_imported", "media", id,
                                      strprintf("tags=%d persons=%d fields=%d from %s", counts.Tags, counts.Persons,
                                                counts.Fields, sidecarPath.c_str()));
    });
    if (!st) return st.error();
    return counts;
}

Result<bool> MergeSidecar(db::DBWriter& writer, int64_t id, const SidecarFields& meta) {
    bool changed = false;
    Status st = writer.WriteTx([&](db::Connection& conn) -> Status {
        changed = false;
        if (!meta.Title.empty()) {
            auto set = setTitleWhenEmpty(conn, id, meta.Title);
            if (!set) return set.error();
            // Takes the result of the update itself, so a title that was already filled does not
            // count as a change.
            changed = *set;
        }
        auto linkedTags = linkAll(conn, kTags, id, meta.Tags, library::LookupFailure::CountsAsNotFound);
        if (!linkedTags) return linkedTags.error();
        auto linkedPersons = linkAll(conn, kPersons, id, meta.Persons, library::LookupFailure::CountsAsNotFound);
        if (!linkedPersons) return linkedPersons.error();
        // linkAll also counts links that were there before, so one name already linked is enough
        // for true.
        changed = changed || *linkedTags > 0 || *linkedPersons > 0;
        return OkStatus();
    });
    if (!st) return st.error();
    return changed;
}

}  // namespace mavlet::curation
