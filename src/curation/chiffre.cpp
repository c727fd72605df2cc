/*
 * Reads and writes the rows behind chiffre renaming. The two readers fill a local through a row
 * callback and check the query's status before returning it. The registry update works on the
 * caller's connection, so it commits or fails with the move it belongs to.
 */
#include "curation/chiffre.h"

namespace mavlet::curation {

Result<std::optional<ChiffreItem>> LoadChiffreItem(db::Database& database, int64_t mediaID) {
    std::optional<ChiffreItem> item;
    Status q = database.Query(
        "SELECT path, chiffre, original_name FROM media WHERE id = ?",
        [&](const db::Row& r) {
            item = ChiffreItem{r.text(0), r.text(1), r.text(2)};
            return false;
        },
        mediaID);
    if (!q) return q.error();
    return item;
}

// Release matches on the chiffre alone and keeps the row, stamping it with the current UTC time;
// mediaID is used only by Assign. A chiffre without a row changes nothing and still returns OK.
Status UpdateChiffreRegistry(db::Connection& conn, RegistryChange change, const std::string& chiffre, int64_t mediaID) {
    auto r =
        change == RegistryChange::Assign
            ? conn.Exec("INSERT OR IGNORE INTO chiffre_registry (chiffre, media_id) VALUES (?, ?)", chiffre, mediaID)
            : conn.Exec(
                  "UPDATE chiffre_registry SET released_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
                  "WHERE chiffre = ?",
                  chiffre);
    if (!r) return r.error().wrap("chiffre registry");
    return OkStatus();
}

Result<std::vector<ChiffreMappingRow>> ChiffreMapping(db::Database& database) {
    std::vector<ChiffreMappingRow> rows;
    Status q =
        database.Query("SELECT chiffre, original_name, path FROM media WHERE deleted_at IS NULL ORDER BY chiffre",
                       [&](const db::Row& r) {
                           rows.push_back({r.text(0), r.text(1), r.text(2)});
                       });
    if (!q) return q.error();
    return rows;
}

}  // namespace mavlet::curation
