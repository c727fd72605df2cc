/*
 * Loads the media rows for an export, then adds the names linked to each. One leased connection
 * serves the main query and the name look-ups. A failure of the main query ends the load, while a
 * failed name look-up only leaves that list empty.
 */
#include "curation/export.h"

#include "curation/media_rows.h"

namespace mavlet::curation {
namespace {

std::vector<std::string> namesOr(Result<std::vector<std::string>> names) {
    return names ? std::move(*names) : std::vector<std::string>();
}

}  // namespace

Result<std::vector<ExportRow>> LoadExportRows(db::Database& database, bool all, const std::vector<int64_t>& ids) {
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    db::Connection& c = **lease;
    std::string sql =
        "SELECT id, path, original_name, display_title, notes, rating, favorite, organized, media_type, date_created, "
        "color_label FROM media WHERE deleted_at IS NULL";
    // With `all` false and no ids this becomes "IN ()", which SQLite accepts and which matches
    // nothing, so the result is empty rather than the whole library.
    if (!all) {
        sql += " AND id IN (";
        for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
        sql += ")";
    }
    sql += " ORDER BY id";
    auto st = c.Prepare(sql);
    if (!st) return st.error();
    if (!all) {
        // SQLite numbers parameters from 1, hence i + 1.
        for (size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 1), ids[i]);
    }
    std::vector<ExportRow> rows;
    while (true) {
        auto step = st->step();
        if (!step) return step.error();
        if (!*step) break;
        const db::Row r = st->row();
        if (r.isNull(5) || r.isNull(6) || r.isNull(7)) continue;  // unreadable row
        rows.push_back(ExportRow{.ID = r.int64(0),
                                 .Path = r.text(1),
                                 .OriginalName = r.text(2),
                                 .Title = r.text(3),
                                 .Notes = r.text(4),
                                 .MediaType = r.text(8),
                                 .DateCreated = r.text(9),
                                 .ColorLabel = r.text(10),
                                 .Rating = r.int64(5),
                                 .Favorite = r.int64(6) != 0,
                                 .Organized = r.int64(7) != 0});
    }
    // Runs after the row loop has finished, with two queries per row: 100 rows take 200 look-ups.
    for (auto& row : rows) {
        row.Tags = namesOr(LinkedTagNames(c, row.ID));
        row.Persons = namesOr(LinkedPersonNames(c, row.ID));
    }
    return rows;
}

}  // namespace mavlet::curation
