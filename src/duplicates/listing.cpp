#include "duplicates/duplicates.h"

#include <algorithm>
#include <vector>

namespace mavlet::duplicates {
namespace {

// A pair's place in the list: by falling similarity, pairs without one
// last, equal ones in id order, as the ORDER BY of the pairs read in id
// order gives them.
struct Place {
    int64_t id;
    bool hasSimilarity;
    double similarity;
};

bool listedBefore(const Place& x, const Place& y) {
    if (x.hasSimilarity != y.hasSimilarity) return x.hasSimilarity;
    return x.similarity > y.similarity;
}

// The order of the pairs of `status`. Letting SQLite sort the joined rows
// held every row of the reply in memory (hundreds of megabytes at a million
// pairs); an index to read them in order would halve the speed at which a
// scan records pairs.
Result<std::vector<Place>> placesOf(db::Connection& conn, std::string_view status) {
    std::vector<Place> places;
    Status st = conn.Query(
        "SELECT id, similarity FROM duplicates WHERE status = ? ORDER BY id",
        [&](const db::Row& r) {
            places.push_back({r.int64(0), !r.isNull(1), r.isNull(1) ? 0.0 : r.real(1)});
        },
        status);
    if (!st) return st.error();
    std::stable_sort(places.begin(), places.end(), listedBefore);
    return places;
}

Result<bool> handPairs(db::Connection& conn, const std::vector<Place>& places,
                       const std::function<bool(const ListedPair&)>& each) {
    auto stmt = conn.Prepare(
        "SELECT d.id, d.media_id_a, d.media_id_b, d.detection_level, d.similarity, d.status, "
        "a.original_name, a.thumb_path, a.file_size, b.original_name, b.thumb_path, b.file_size "
        "FROM duplicates d LEFT JOIN media a ON a.id = d.media_id_a LEFT JOIN media b ON b.id = d.media_id_b "
        "WHERE d.id = ?");
    if (!stmt) return stmt.error();
    for (const Place& place : places) {
        stmt->bindAll(place.id);
        auto found = stmt->step();
        if (!found) return found.error();
        if (*found) {
            const db::Row r = stmt->row();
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
            if (!each(pair)) return false;
        }
        if (Status st = stmt->reset(); !st) return st.error();
    }
    return true;
}

}  // namespace

Result<bool> ListPairs(db::Database& database, std::string_view status,
                       const std::function<bool(const ListedPair&)>& each) {
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    db::Connection& conn = **lease;
    // One read transaction: the rows handed over are those the order was
    // taken from.
    if (Status st = conn.ExecScript("BEGIN"); !st) return st.error();
    Result<bool> handed = [&]() -> Result<bool> {
        auto places = placesOf(conn, status);
        if (!places) return places.error();
        return handPairs(conn, *places, each);
    }();
    // The transaction only read: ending it cannot lose anything, but the
    // connection must not go back to the pool inside it.
    if (!conn.ExecScript("COMMIT").ok()) (void)conn.ExecScript("ROLLBACK");
    return handed;
}

Status SetPairStatus(db::Connection& conn, int64_t pairID, std::string_view status) {
    auto updated = conn.Exec("UPDATE duplicates SET status = ? WHERE id = ?", status, pairID);
    return updated ? OkStatus() : Status(updated.error());
}

}  // namespace mavlet::duplicates
