/*
 * Reads and writes the age columns of face_embeddings. The reads take the database, while the two
 * writes take a connection from the caller, so that the row change and its audit row can share one
 * transaction. Both writes update first and add the audit row only when that succeeded.
 */
#include "ageestim/records.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "platform/text.h"
#include "platform/utc_text.h"

namespace mavlet::ageestim {

Result<std::optional<std::string>> FaceMediaPath(db::Database& database, int64_t faceID) {
    return database.QueryText(
        "SELECT m.path FROM face_embeddings f JOIN media_persons mp ON mp.id = f.media_person_id "
        "JOIN media m ON m.id = mp.media_id WHERE f.id = ? AND m.deleted_at IS NULL",
        faceID);
}

Status StoreEstimate(db::Connection& conn, int64_t faceID, const Estimate& e) {
    auto upd =
        conn.Exec("UPDATE face_embeddings SET age_estimate = ?, age_uncertainty = ?, age_estimated_at = ? WHERE id = ?",
                  e.point, e.uncertainty, platform::UTCText(std::time(nullptr)), faceID);
    if (!upd) return upd.error();
    // The details carry the figures too, so the audit row still has them after ClearEstimates has
    // set the columns to NULL.
    const nlohmann::json details = {
        {"face_id", faceID}, {"model", e.model}, {"point", e.point}, {"uncertainty", e.uncertainty}};
    return audit::InsertUnchained(conn, "age_estimated", "face_embedding", faceID, details.dump());
}

Result<int64_t> CountEstimatedFaces(db::Database& database) {
    auto count = database.QueryInt("SELECT COUNT(*) FROM face_embeddings WHERE age_estimate IS NOT NULL");
    if (!count) return count.error();
    return count->value_or(0);
}

Result<int64_t> ClearEstimates(db::Connection& conn) {
    auto upd = conn.Exec(
        "UPDATE face_embeddings SET age_estimate = NULL, age_uncertainty = NULL, age_estimated_at = NULL "
        "WHERE age_estimate IS NOT NULL");
    if (!upd) return upd.error();
    // The WHERE limits the update to faces that had an estimate; without it, faces with nothing to
    // clear would be counted too.
    const int64_t cleared = upd->changes;
    // The audit row records what the clearing did, so both commit together.
    Status logged = audit::InsertUnchained(conn, "age_estimations_cleared", "face_embedding", std::nullopt,
                                           strprintf("cleared=%lld", static_cast<long long>(cleared)));
    if (!logged) return logged.error();
    return cleared;
}

}  // namespace mavlet::ageestim
