/*
 * Lists, inserts and deletes rows of saved_filters, each function with a single statement; the
 * filter text passes through unparsed.
 */
#include "library/saved_filters.h"

#include "library/field_edits.h"

namespace mavlet::library {

namespace {
constexpr const char* kFilterMissing = "filter not found";
}  // namespace

Result<std::vector<SavedFilter>> ListSavedFilters(db::Database& database) {
    std::vector<SavedFilter> list;
    Status st = database.Query(
        "SELECT id, name, filter_json, sort_field, sort_direction, is_default FROM saved_filters ORDER BY name, id",
        [&](const db::Row& r) {
            // A NULL is_default, or any number but 1, reads as false; a NULL sort_field stays
            // nullopt.
            list.push_back(SavedFilter{r.int64(0), r.text(1), r.text(2), r.optText(3), r.text(4), r.optInt64(5) == 1});
        });
    if (!st) return st.error();
    return list;
}

Result<int64_t> CreateSavedFilter(db::Connection& conn, const NewSavedFilter& f) {
    // is_default is not named here, so a new row takes the column's default.
    return insertedID(
        conn.Exec("INSERT INTO saved_filters (name, filter_json, sort_field, sort_direction) VALUES (?, ?, ?, ?)",
                  f.Name, f.FilterJSON, f.SortField, f.SortDirection));
}

Status DeleteSavedFilter(db::Connection& conn, int64_t id, std::string& refusal) {
    auto r = conn.Exec("DELETE FROM saved_filters WHERE id = ?", id);
    if (!r) return r.error();
    // No changed row means the id did not exist. Only then is `refusal` set; a failed statement
    // has returned above with it untouched, so callers can tell the two apart.
    if (r->changes > 0) return OkStatus();
    refusal = kFilterMissing;
    return Error(kFilterMissing);
}

}  // namespace mavlet::library
