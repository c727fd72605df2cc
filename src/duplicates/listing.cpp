#include "duplicates/duplicates.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/id_set.h"
#include "duplicates/set_order.h"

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

// The pair ids to hand over, by their place in the list.
using IdAt = std::function<int64_t(size_t)>;

// The rows of the places [from, to) into the window, in their places'
// order, read in id order.
Status readWindow(db::Statement& stmt, const IdAt& idAt, size_t from, size_t to, Window& window) {
    std::vector<size_t> byID(to - from);
    for (size_t i = 0; i < byID.size(); ++i) byID[i] = i;
    std::sort(byID.begin(), byID.end(), [&](size_t x, size_t y) { return idAt(from + x) < idAt(from + y); });
    std::vector<int64_t> ids(byID.size());
    for (size_t i = 0; i < byID.size(); ++i) ids[i] = idAt(from + byID[i]);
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

// The rows of the `count` pairs that `idAt` names, handed to `each` in that
// order.
Result<bool> handPairs(db::Connection& conn, size_t count, const IdAt& idAt,
                       const std::function<bool(const ListedPair&)>& each) {
    auto stmt = conn.Prepare(
        "SELECT j.key, d.id, d.media_id_a, d.media_id_b, d.detection_level, d.similarity, d.status, "
        "a.original_name, a.thumb_path, a.file_size, b.original_name, b.thumb_path, b.file_size "
        "FROM json_each(?) j JOIN duplicates d ON d.id = j.value "
        "LEFT JOIN media a ON a.id = d.media_id_a LEFT JOIN media b ON b.id = d.media_id_b");
    if (!stmt) return stmt.error();
    Window window;
    for (size_t from = 0; from < count; from += kWindow) {
        const size_t to = std::min(count, from + kWindow);
        if (Status st = readWindow(*stmt, idAt, from, to, window); !st) return st.error();
        for (const HeldPair& pair : window.pairs) {
            if (pair.found && !each(pair.listed(window.texts))) return false;
        }
    }
    return true;
}

// The state of the pairs and the trash that an order was built from: the
// number that their changes move, and the pairs' AUTOINCREMENT sequence,
// which every insert moves. None when the database has no such number.
struct PairStamp {
    int64_t version = 0;
    int64_t sequence = 0;
    bool operator==(const PairStamp&) const = default;
    // Both numbers only grow, so a state whose numbers are both at most
    // another's is that one or older.
    bool notNewerThan(const PairStamp& other) const { return version <= other.version && sequence <= other.sequence; }
};

Result<std::optional<PairStamp>> stampOf(db::Connection& conn) {
    std::optional<PairStamp> stamp;
    Status st = conn.Query(
        "SELECT (SELECT version FROM figure_versions WHERE name = 'duplicate_pairs'), "
        "(SELECT seq FROM sqlite_sequence WHERE name = 'duplicates')",
        [&](const db::Row& r) {
            if (!r.isNull(0)) stamp = PairStamp{r.int64(0), r.isNull(1) ? 0 : r.int64(1)};
        });
    if (!st) return st.error();
    return stamp;
}

// The pairs of `status` in id order; the open ones without those of items
// in the trash.
Result<std::vector<OrderedPair>> orderedPairsOf(db::Connection& conn, std::string_view status) {
    const bool liveOnly = status == "open";
    db::IdSet trashed;
    if (liveOnly) {
        Status st = conn.Query("SELECT id FROM media WHERE deleted_at IS NOT NULL",
                               [&](const db::Row& r) { trashed.insert(r.int64(0)); });
        if (!st) return st.error();
    }
    std::vector<OrderedPair> pairs;
    Status st = conn.Query(
        "SELECT id, similarity, media_id_a, media_id_b, detection_level FROM duplicates WHERE status = ? ORDER BY id",
        [&](const db::Row& r) {
            const int64_t a = r.int64(2), b = r.int64(3);
            if (trashed.size() > 0 && (trashed.contains(a) || trashed.contains(b))) return;
            pairs.push_back({.id = r.int64(0),
                             .a = a,
                             .b = b,
                             .similarity = r.isNull(1) ? 0.0 : r.real(1),
                             .level = static_cast<int32_t>(r.int64(4)),
                             .hasSimilarity = !r.isNull(1)});
        },
        status);
    if (!st) return st.error();
    return pairs;
}

// Only the statuses the table allows are kept; another selects nothing.
bool keptStatus(std::string_view status) {
    return status == "open" || status == "kept_a" || status == "kept_b" || status == "skipped";
}

}  // namespace

struct PairOrders::Kept {
    PairStamp stamp;
    std::map<std::string, std::shared_ptr<const SetOrder>, std::less<>> byStatus;
};

PairOrders::PairOrders() = default;
PairOrders::~PairOrders() = default;

namespace {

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
        return handPairs(
            conn, places->size(), [&](size_t i) { return (*places)[i].id; }, each);
    });
}

// A plain window (no key, no cap) that starts past the end needs no order,
// only the number of its pairs: a reader that only counts (as one does while
// a scan records pairs) does not pay for ordering them.
std::optional<size_t> pastTheEnd(const PairWindow& window, const std::vector<OrderedPair>& pairs) {
    if (window.After || window.SetPairs) return std::nullopt;
    const size_t total =
        window.Level ? static_cast<size_t>(std::count_if(
                           pairs.begin(), pairs.end(), [&](const OrderedPair& p) { return p.level == *window.Level; }))
                     : pairs.size();
    if (window.Offset < total) return std::nullopt;
    return total;
}

// The set order of the window's status as the read transaction on `conn`
// sees the pairs: the kept one while the pairs and the trash are as it was
// built from, else a new one, kept in place of every order of an older state
// (a reader that began before the newest change gets its own, not kept).
// One order is built at a time, so requests that come together share it.
// Null, with `total` set, for a plain window past the end of pairs that
// have no kept order.
Result<std::shared_ptr<const SetOrder>> PairOrders::orderOf(db::Connection& conn, const PairWindow& window,
                                                            size_t& total) {
    auto stamp = stampOf(conn);
    if (!stamp) return stamp.error();
    std::lock_guard lock(mu_);
    const bool keep = *stamp && keptStatus(window.Status);
    if (keep && kept_ && kept_->stamp == **stamp) {
        if (auto at = kept_->byStatus.find(window.Status); at != kept_->byStatus.end()) return at->second;
    }
    auto pairs = orderedPairsOf(conn, window.Status);
    if (!pairs) return pairs.error();
    if (const auto counted = pastTheEnd(window, *pairs)) {
        total = *counted;
        return std::shared_ptr<const SetOrder>();
    }
    auto order = std::make_shared<const SetOrder>(SetOrder::Of(std::move(*pairs)));
    if (!keep) return order;
    if (kept_ && kept_->stamp != **stamp && stamp->value().notNewerThan(kept_->stamp)) return order;
    if (!kept_ || kept_->stamp != **stamp) kept_ = std::make_unique<Kept>(Kept{.stamp = **stamp, .byStatus = {}});
    kept_->byStatus[std::string(window.Status)] = order;
    return order;
}

Result<bool> ListPairWindow(PairOrders& orders, db::Database& database, const PairWindow& window,
                            const std::function<bool(const ListedPair&)>& each,
                            const std::function<void(size_t)>& counted) {
    return readConsistently(database, [&](db::Connection& conn) -> Result<bool> {
        size_t total = 0;
        auto order = orders.orderOf(conn, window, total);
        if (!order) return order.error();
        if (!*order) {
            if (counted) counted(total);
            return true;
        }
        const SetOrder::Cut cut = (*order)->cut(window);
        if (counted) counted(cut.total);
        return handPairs(
            conn, cut.ids.size(), [&](size_t i) { return cut.ids[i]; }, each);
    });
}

Status SetPairStatus(db::Connection& conn, int64_t pairID, std::string_view status) {
    auto updated = conn.Exec("UPDATE duplicates SET status = ? WHERE id = ?", status, pairID);
    return updated ? OkStatus() : Status(updated.error());
}

}  // namespace mavlet::duplicates
