/*
 * Finds the media row a portrait is made from and writes the person's portrait column, always by
 * id and without touching an image file.
 */
#include "library/person_portraits.h"

#include "platform/text.h"

namespace mavlet::library {

namespace {
constexpr const char* kPersonMissing = "person not found";
}  // namespace

std::string PortraitFileName(int64_t personID) {
    // The name depends on the id alone: person 7 gets person_7.jpg each time.
    return strprintf("person_%lld.jpg", static_cast<long long>(personID));
}

Result<std::optional<PortraitSource>> ReadPortraitSource(db::Database& database, int64_t mediaID) {
    std::optional<PortraitSource> source;
    Status st = database.Query(
        "SELECT path, thumb_path FROM media WHERE id = ?",
        [&](const db::Row& r) {
            source = PortraitSource{r.text(0), r.text(1)};
        },
        mediaID);
    if (!st) return st.error();
    return source;
}

Result<bool> PersonExists(db::Database& database, int64_t personID) {
    auto found = database.QueryInt("SELECT 1 FROM persons WHERE id = ?", personID);
    if (!found) return found.error();
    // The query gives no value when no row matches, so having one is the answer.
    return found->has_value();
}

Status SetPersonPortrait(db::Connection& conn, int64_t personID, const std::optional<std::string>& name,
                         std::string& refusal) {
    auto r = conn.Exec("UPDATE persons SET profile_image_path = ? WHERE id = ?", name, personID);
    if (!r) return r.error();
    // SQLite counts a matched row as changed even when the value stays the same, so zero means a
    // missing person.
    if (r->changes > 0) return OkStatus();
    refusal = kPersonMissing;
    return Error(kPersonMissing);
}

}  // namespace mavlet::library
