#include "duplicates/duplicates.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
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

// Pairs read per query. Read one by one in list order, the pairs' rows
// come from all over the table; a window read in id order takes its pages
// in file order, and a window of rows held takes a few megabytes.
constexpr size_t kWindow = 32768;

// A pair's row kept until its turn in the list comes. Its texts lie one
// after another in the window's own text, so a window costs no allocation
// per pair.
struct HeldPair {
    bool found = false;
    int64_t id = 0, mediaA = 0, mediaB = 0, level = 0, sizeA = 0, sizeB = 0;
    double similarity = 0;
    size_t textAt = 0;
    uint32_t status = 0, nameA = 0, thumbA = 0, nameB = 0, thumbB = 0;  // lengths

    ListedPair listed(const std::string& texts) const {
        std::string_view all(texts);
        size_t at = textAt;
        auto next = [&](uint32_t length) {
            std::string_view piece = all.substr(at, length);
            at += length;
            return piece;
        };
        ListedPair p{.ID = id, .MediaA = mediaA, .MediaB = mediaB, .Level = level, .Similarity = similarity};
        p.Status = next(status);
        p.NameA = next(nameA);
        p.ThumbA = next(thumbA);
        p.SizeA = sizeA;
        p.NameB = next(nameB);
        p.ThumbB = next(thumbB);
        p.SizeB = sizeB;
        return p;
    }
};

// The pairs of one window and the texts they point into.
struct Window {
    std::vector<HeldPair> pairs;
    std::string texts;

    uint32_t keep(std::string_view text) {
        texts.append(text);
        return static_cast<uint32_t>(text.size());
    }
};

// The rows of places [from, to) into the window, in their places' order,
// read in id order.
Status readWindow(db::Statement& stmt, const std::vector<Place>& places, size_t from, size_t to, Window& window) {
    std::vector<size_t> byID(to - from);
    for (size_t i = 0; i < byID.size(); ++i) byID[i] = i;
    std::sort(byID.begin(), byID.end(), [&](size_t x, size_t y) { return places[from + x].id < places[from + y].id; });
    std::vector<int64_t> ids(byID.size());
    for (size_t i = 0; i < byID.size(); ++i) ids[i] = places[from + byID[i]].id;
    window.pairs.assign(byID.size(), HeldPair{});
    window.texts.clear();
    stmt.bindAll(db::IDArray(ids));
    for (;;) {
        auto stepped = stmt.step();
        if (!stepped) return stepped.error();
        if (!*stepped) break;
        const db::Row r = stmt.row();
        const int64_t key = r.int64(0);
        if (key < 0 || static_cast<size_t>(key) >= byID.size()) continue;
        HeldPair& h = window.pairs[byID[static_cast<size_t>(key)]];
        h = HeldPair{.found = true,
                     .id = r.int64(1),
                     .mediaA = r.int64(2),
                     .mediaB = r.int64(3),
                     .level = r.int64(4),
                     .sizeA = r.int64(9),
                     .sizeB = r.int64(12),
                     .similarity = r.real(5),
                     .textAt = window.texts.size()};
        h.status = window.keep(r.textView(6));
        h.nameA = window.keep(r.textView(7));
        h.thumbA = window.keep(r.textView(8));
        h.nameB = window.keep(r.textView(10));
        h.thumbB = window.keep(r.textView(11));
    }
    return stmt.reset();
}

Result<bool> handPairs(db::Connection& conn, const std::vector<Place>& places,
                       const std::function<bool(const ListedPair&)>& each) {
    auto stmt = conn.Prepare(
        "SELECT j.key, d.id, d.media_id_a, d.media_id_b, d.detection_level, d.similarity, d.status, "
        "a.original_name, a.thumb_path, a.file_size, b.original_name, b.thumb_path, b.file_size "
        "FROM json_each(?) j JOIN duplicates d ON d.id = j.value "
        "LEFT JOIN media a ON a.id = d.media_id_a LEFT JOIN media b ON b.id = d.media_id_b");
    if (!stmt) return stmt.error();
    Window window;
    for (size_t from = 0; from < places.size(); from += kWindow) {
        const size_t to = std::min(places.size(), from + kWindow);
        if (Status st = readWindow(*stmt, places, from, to, window); !st) return st.error();
        for (const HeldPair& pair : window.pairs) {
            if (pair.found && !each(pair.listed(window.texts))) return false;
        }
    }
    return true;
}

// A pair as the set order needs it.
struct SetPair {
    Place place;
    int64_t older = 0, newer = 0;  // the two media ids
    int64_t level = 0;
    size_t similar = 0;     // its place in the similarity order
    int64_t setNewest = 0;  // the newest item of its set
};

// The scan's order of the levels: the strongest evidence first.
size_t levelRank(int64_t level) {
    constexpr int64_t kOrder[] = {0, 1, 2, 5, 4, 3};
    const auto* at = std::find(std::begin(kOrder), std::end(kOrder), level);
    return static_cast<size_t>(at - std::begin(kOrder));
}

// The items joined by pairs: each item points towards its set's root.
class ItemSets {
public:
    size_t add(int64_t item) {
        auto [at, added] = index_.try_emplace(item, parent_.size());
        if (added) {
            parent_.push_back(at->second);
            newest_.push_back(item);
        }
        return at->second;
    }
    void join(int64_t x, int64_t y) {
        size_t a = root(add(x)), b = root(add(y));
        if (a == b) return;
        parent_[b] = a;
        newest_[a] = std::max(newest_[a], newest_[b]);
    }
    int64_t newestOf(int64_t item) { return newest_[root(index_.at(item))]; }

private:
    size_t root(size_t i) {
        while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
        return i;
    }
    std::unordered_map<int64_t, size_t> index_;
    std::vector<size_t> parent_;
    std::vector<int64_t> newest_;
};

Result<std::vector<SetPair>> setPairsOf(db::Connection& conn, const PairWindow& window) {
    std::vector<SetPair> pairs;
    auto keep = [&](const db::Row& r) {
        const int64_t a = r.int64(2), b = r.int64(3);
        pairs.push_back({.place = {r.int64(0), !r.isNull(1), r.isNull(1) ? 0.0 : r.real(1)},
                         .older = std::min(a, b),
                         .newer = std::max(a, b),
                         .level = r.int64(4)});
    };
    std::string sql = "SELECT id, similarity, media_id_a, media_id_b, detection_level FROM duplicates WHERE status = ?";
    // An open pair with an item in the trash has nothing left to review; it
    // comes back with the item. The trashed ids are read once for the query.
    if (window.Status == "open") {
        sql +=
            " AND media_id_a NOT IN (SELECT id FROM media WHERE deleted_at IS NOT NULL)"
            " AND media_id_b NOT IN (SELECT id FROM media WHERE deleted_at IS NOT NULL)";
    }
    Status st = window.Level
                    ? conn.Query(sql + " AND detection_level = ? ORDER BY id", keep, window.Status, *window.Level)
                    : conn.Query(sql + " ORDER BY id", keep, window.Status);
    if (!st) return st.error();
    return pairs;
}

// The pairs in the set order (see ListPairWindow).
void putInSetOrder(std::vector<SetPair>& pairs) {
    std::vector<size_t> bySimilarity(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) bySimilarity[i] = i;
    std::stable_sort(bySimilarity.begin(), bySimilarity.end(),
                     [&](size_t x, size_t y) { return listedBefore(pairs[x].place, pairs[y].place); });
    for (size_t i = 0; i < bySimilarity.size(); ++i) pairs[bySimilarity[i]].similar = i;
    std::map<int64_t, ItemSets> levels;
    for (const SetPair& p : pairs) levels[p.level].join(p.older, p.newer);
    for (SetPair& p : pairs) p.setNewest = levels[p.level].newestOf(p.newer);
    std::sort(pairs.begin(), pairs.end(), [](const SetPair& x, const SetPair& y) {
        return std::tuple(levelRank(x.level), x.level, x.setNewest, -x.newer, x.similar) <
               std::tuple(levelRank(y.level), y.level, y.setNewest, -y.newer, y.similar);
    });
}

// Runs `read` inside one read transaction: the rows handed over are those
// the order was taken from.
Result<bool> readConsistently(db::Database& database, const std::function<Result<bool>(db::Connection&)>& read) {
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    db::Connection& conn = **lease;
    if (Status st = conn.ExecScript("BEGIN"); !st) return st.error();
    Result<bool> handed = read(conn);
    // The transaction only read: ending it cannot lose anything, but the
    // connection must not go back to the pool inside it.
    if (!conn.ExecScript("COMMIT").ok()) (void)conn.ExecScript("ROLLBACK");
    return handed;
}

}  // namespace

Result<bool> ListPairs(db::Database& database, std::string_view status,
                       const std::function<bool(const ListedPair&)>& each) {
    return readConsistently(database, [&](db::Connection& conn) -> Result<bool> {
        auto places = placesOf(conn, status);
        if (!places) return places.error();
        return handPairs(conn, *places, each);
    });
}

Result<bool> ListPairWindow(db::Database& database, const PairWindow& window,
                            const std::function<bool(const ListedPair&)>& each,
                            const std::function<void(size_t)>& counted) {
    return readConsistently(database, [&](db::Connection& conn) -> Result<bool> {
        auto pairs = setPairsOf(conn, window);
        if (!pairs) return pairs.error();
        if (counted) counted(pairs->size());
        // A window past the end needs no order.
        if (window.Offset >= pairs->size()) return true;
        putInSetOrder(*pairs);
        const size_t from = window.Offset;
        const size_t to = from + std::min(window.Limit.value_or(pairs->size()), pairs->size() - from);
        std::vector<Place> places;
        places.reserve(to - from);
        for (size_t i = from; i < to; ++i) places.push_back((*pairs)[i].place);
        return handPairs(conn, places, each);
    });
}

Status SetPairStatus(db::Connection& conn, int64_t pairID, std::string_view status) {
    auto updated = conn.Exec("UPDATE duplicates SET status = ? WHERE id = ?", status, pairID);
    return updated ? OkStatus() : Status(updated.error());
}

}  // namespace mavlet::duplicates
