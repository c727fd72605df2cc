#include "duplicates/duplicates.h"

namespace mavlet::duplicates {

Result<bool> ListPairs(db::Database& database, std::string_view status,
                       const std::function<bool(const ListedPair&)>& each) {
    bool complete = true;
    Status st = database.Query(
        "SELECT d.id, d.media_id_a, d.media_id_b, d.detection_level, d.similarity, d.status, "
        "a.original_name, a.thumb_path, a.file_size, b.original_name, b.thumb_path, b.file_size "
        "FROM duplicates d LEFT JOIN media a ON a.id = d.media_id_a LEFT JOIN media b ON b.id = d.media_id_b "
        "WHERE d.status = ? ORDER BY d.similarity DESC",
        [&](const db::Row& r) {
            const ListedPair pair{
                .ID = r.int64(0),
                .MediaA = r.int64(1),
                .MediaB = r.int64(2),
                .Level = r.int64(3),
                .Similarity = r.real(4),
                .Status = r.textView(5),
                .NameA = r.textView(6),
                .ThumbA = r.textView(7),
                .SizeA = r.int64(8),
                .NameB = r.textView(9),
                .ThumbB = r.textView(10),
                .SizeB = r.int64(11),
            };
            complete = each(pair);
            return complete;
        },
        status);
    if (!st) return st.error();
    return complete;
}

Status SetPairStatus(db::Connection& conn, int64_t pairID, std::string_view status) {
    auto updated = conn.Exec("UPDATE duplicates SET status = ? WHERE id = ?", status, pairID);
    return updated ? OkStatus() : Status(updated.error());
}

}  // namespace mavlet::duplicates
