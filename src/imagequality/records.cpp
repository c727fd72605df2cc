/*
 * Writes scores to the media table and lists the photos that still have none; storing a score
 * takes its photo off that list.
 */
#include "imagequality/records.h"

namespace mavlet::imagequality {

Status StoreQualityScore(db::Connection& conn, int64_t mediaID, double overall) {
    // An overall of 0.5 is stored as 50; an id without a row changes nothing and still returns
    // success.
    auto r = conn.Exec("UPDATE media SET quality_score = ? WHERE id = ?", 100 * overall, mediaID);
    if (!r) return r.error();
    return OkStatus();
}

Result<std::vector<UnscoredPhoto>> UnscoredPhotos(db::Database& database, int limit) {
    std::vector<UnscoredPhoto> out;
    Status st = database.Query(
        "SELECT id, path FROM media WHERE deleted_at IS NULL AND media_type = 'photo' AND quality_score IS NULL "
        "ORDER BY created_at DESC LIMIT ?",
        [&](const db::Row& r) {
            // A row without a readable path is passed over and counted nowhere.
            if (!r.isNull(1)) out.push_back({r.int64(0), r.text(1)});
        },
        limit);
    if (!st) return st.error();
    return out;
}

}  // namespace mavlet::imagequality
