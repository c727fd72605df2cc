// Windows of the pairs in the set order, cut from the order kept between
// requests: the pairs that a plain reading of the order's rules gives from
// the rows read afresh, for data of many shapes and after every kind of
// change; the open pairs without those of items in the trash; a set of many
// pairs by fewer pairs that still join its items; and reading on after a set.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "duplicates/duplicates.h"
#include "support/migrated_db.h"

namespace mavlet::duplicates {
namespace {

struct PairRow {
    int64_t id, a, b, level;
    std::optional<double> similarity;
};

size_t rankOf(int64_t level) {
    const std::vector<int64_t> order = {0, 1, 2, 5, 4, 3};
    return static_cast<size_t>(std::find(order.begin(), order.end(), level) - order.begin());
}

// The window as the rules read plainly give it: the pairs of the status (and
// level) read afresh, the open ones without those of trashed items; sets
// found by joining labels until nothing changes; levels in the scan's order,
// sets by their newest item, a set's pairs by the newer item descending,
// then most similar first, then by id.
struct Expected {
    size_t total = 0;
    std::vector<int64_t> ids;
};

Expected expectedWindow(db::Database& database, const PairWindow& w) {
    std::set<int64_t> trashed;
    if (w.Status == "open") {
        EXPECT_TRUE(database
                        .Query("SELECT id FROM media WHERE deleted_at IS NOT NULL",
                               [&](const db::Row& r) { trashed.insert(r.int64(0)); })
                        .ok());
    }
    std::vector<PairRow> rows;
    EXPECT_TRUE(database
                    .Query(
                        "SELECT id, media_id_a, media_id_b, detection_level, similarity FROM duplicates "
                        "WHERE status = ? ORDER BY id",
                        [&](const db::Row& r) {
                            PairRow p{r.int64(0), r.int64(1), r.int64(2), r.int64(3), r.optReal(4)};
                            if (w.Level && p.level != *w.Level) return;
                            if (trashed.count(p.a) || trashed.count(p.b)) return;
                            rows.push_back(p);
                        },
                        w.Status)
                    .ok());
    std::vector<size_t> bySimilarity(rows.size());
    std::iota(bySimilarity.begin(), bySimilarity.end(), 0);
    std::stable_sort(bySimilarity.begin(), bySimilarity.end(), [&](size_t x, size_t y) {
        if (rows[x].similarity.has_value() != rows[y].similarity.has_value()) return rows[x].similarity.has_value();
        return rows[x].similarity && *rows[x].similarity > *rows[y].similarity;
    });
    std::vector<size_t> similar(rows.size());
    for (size_t i = 0; i < bySimilarity.size(); ++i) similar[bySimilarity[i]] = i;
    std::map<std::pair<int64_t, int64_t>, int64_t> newest;  // (level, item) -> newest item of its set
    for (const PairRow& p : rows) newest[{p.level, p.a}] = p.a, newest[{p.level, p.b}] = p.b;
    for (bool changed = true; changed;) {
        changed = false;
        for (const PairRow& p : rows) {
            int64_t& x = newest[{p.level, p.a}];
            int64_t& y = newest[{p.level, p.b}];
            if (x != y) x = y = std::max(x, y), changed = true;
        }
    }
    auto place = [&](size_t i) {
        const PairRow& p = rows[i];
        return std::tuple(rankOf(p.level), p.level, newest[{p.level, p.a}], -std::max(p.a, p.b), similar[i]);
    };
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return place(x) < place(y); });

    std::vector<int64_t> listed;
    for (size_t from = 0; from < order.size();) {
        const auto key = std::tuple(rankOf(rows[order[from]].level), rows[order[from]].level,
                                    newest[{rows[order[from]].level, rows[order[from]].a}]);
        size_t to = from;
        while (to < order.size() && std::tuple(rankOf(rows[order[to]].level), rows[order[to]].level,
                                               newest[{rows[order[to]].level, rows[order[to]].a}]) == key)
            ++to;
        const bool after = !w.After || key > std::tuple(rankOf(w.After->Level), w.After->Level, w.After->Newest);
        const bool capped = w.SetPairs && to - from > *w.SetPairs;
        std::map<int64_t, int64_t> part;  // item -> a label of the items the kept pairs joined
        for (size_t i = from; after && i < to; ++i) {
            const PairRow& p = rows[order[i]];
            const int64_t x = part.count(p.a) ? part[p.a] : p.a, y = part.count(p.b) ? part[p.b] : p.b;
            if (capped && x == y) continue;
            for (auto& [item, label] : part) {
                if (label == y) label = x;
            }
            part[p.a] = part[p.b] = x;
            listed.push_back(p.id);
        }
        from = to;
    }
    Expected out;
    out.total = listed.size();
    if (w.Offset < listed.size()) {
        const size_t take = std::min(w.Limit.value_or(listed.size()), listed.size() - w.Offset);
        out.ids.assign(listed.begin() + static_cast<std::ptrdiff_t>(w.Offset),
                       listed.begin() + static_cast<std::ptrdiff_t>(w.Offset + take));
    }
    return out;
}

class SetOrderTest : public mavlet::test::MigratedDBTest {
protected:
    // The window as the listing cuts it, and the total it names.
    Expected window(const PairWindow& w) {
        Expected out;
        auto r = ListPairWindow(
            orders, *database, w,
            [&](const ListedPair& p) {
                out.ids.push_back(p.ID);
                return true;
            },
            [&](size_t total) { out.total = total; });
        EXPECT_TRUE(r.ok() && *r) << (r ? "" : r.error().message);
        return out;
    }

    void expectAsWritten(const PairWindow& w, const std::string& what) {
        const Expected want = expectedWindow(*database, w);
        const Expected got = window(w);
        EXPECT_EQ(got.total, want.total) << what;
        EXPECT_EQ(got.ids, want.ids) << what;
    }

    void addItems(const std::vector<int64_t>& ids) {
        Status st = database->Writer().WriteTx([&](db::Connection& c) -> Status {
            for (const int64_t id : ids) {
                auto r = c.Exec(
                    "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size) "
                    "VALUES (?, ?, ?, 'photo', ?, ?)",
                    id, "CH" + std::to_string(100000 + id), "item " + std::to_string(id), "f" + std::to_string(id),
                    id % 97);
                if (!r) return r.error();
            }
            return OkStatus();
        });
        ASSERT_TRUE(st.ok()) << st.error().message;
    }

    int64_t addPair(int64_t a, int64_t b, int64_t level, std::optional<double> similarity,
                    const std::string& status = "open") {
        auto r = database->Writer().Exec(
            "INSERT OR IGNORE INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) "
            "VALUES (?, ?, ?, ?, ?)",
            a, b, level, similarity, status);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r && r->changes ? r->lastInsertId : 0;
    }

    void exec(const std::string& sql) {
        auto r = database->Writer().Exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
    }

    // Items `ids` joined at every level in chains, stars, cliques and at
    // random, with tied and missing similarities, pairs written either way
    // round and some of them decided.
    void fillShapes(const std::vector<int64_t>& ids) {
        addItems(ids);
        std::mt19937 rng(5);
        const std::optional<double> similarities[] = {1.0, 0.95, 0.953125, 0.90625, std::nullopt, 0.9, 0.921875};
        auto similarity = [&] { return similarities[rng() % std::size(similarities)]; };
        auto item = [&](size_t i) { return ids[i % ids.size()]; };
        for (size_t i = 0; i < 30; ++i) addPair(item(i), item(i + 1), 3, similarity());      // a chain
        for (size_t i = 41; i < 60; ++i) addPair(item(40), item(i), 0, similarity());        // a star
        for (size_t i = 70; i < 82; ++i) {                                                   // a clique
            for (size_t j = i + 1; j < 82; ++j) addPair(item(j), item(i), 2, similarity());  // newer first
        }
        for (int n = 0; n < 600; ++n) {
            const size_t x = rng() % ids.size(), y = rng() % ids.size();
            if (x == y) continue;
            const char* status = n % 9 == 0 ? "skipped" : n % 13 == 0 ? "kept_a" : "open";
            addPair(item(x), item(y), static_cast<int64_t>(rng() % 6), similarity(), status);
        }
    }

    // The windows the review and other readers ask for.
    std::vector<PairWindow> windowsOf(std::string_view status) {
        std::vector<PairWindow> out;
        const std::optional<int64_t> levels[] = {std::nullopt, 0, 1, 2, 3, 4, 5};
        const std::optional<SetKey> keys[] = {std::nullopt, SetKey{2, ids[ids.size() / 2]}, SetKey{5, 0},
                                              SetKey{3, ids.back()}};
        for (const auto& level : levels) {
            for (const auto& after : keys) {
                for (const std::optional<size_t> setPairs : {std::optional<size_t>(), std::optional<size_t>(4)}) {
                    for (const size_t offset : {0, 3, 45}) {
                        for (const std::optional<size_t> limit :
                             {std::optional<size_t>(), std::optional<size_t>(1), std::optional<size_t>(9)}) {
                            out.push_back({.Status = status,
                                           .Level = level,
                                           .After = after,
                                           .SetPairs = setPairs,
                                           .Offset = offset,
                                           .Limit = limit});
                        }
                    }
                }
            }
        }
        return out;
    }

    static std::string describe(const PairWindow& w) {
        return std::string(w.Status) + " level " + (w.Level ? std::to_string(*w.Level) : "-") + " after " +
               (w.After ? std::to_string(w.After->Level) + ":" + std::to_string(w.After->Newest) : "-") +
               " set_pairs " + (w.SetPairs ? std::to_string(*w.SetPairs) : "-") + " offset " +
               std::to_string(w.Offset) + " limit " + (w.Limit ? std::to_string(*w.Limit) : "-");
    }

    PairOrders orders;
    std::vector<int64_t> ids;
};

// Ids close together (numbered by their distance) and far apart (numbered by
// their rank), some items in the trash: every window of every status as
// the rules give it, asked twice (the second time from the kept order).
class SetOrderShapesTest : public SetOrderTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(SetOrderShapesTest, EveryWindowHoldsThePairsTheRulesGive) {
    for (int64_t i = 1; i <= 160; ++i) ids.push_back(i * GetParam() + 6);
    fillShapes(ids);
    exec("UPDATE media SET deleted_at = '2024-06-01T00:00:00Z' WHERE id IN (" + std::to_string(ids[44]) + ", " +
         std::to_string(ids[75]) + ")");
    for (const char* status : {"open", "skipped", "kept_a", "kept_b"}) {
        for (int pass = 0; pass < 2; ++pass) {
            for (const PairWindow& w : windowsOf(status)) expectAsWritten(w, describe(w));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(IdSpacing, SetOrderShapesTest, ::testing::Values(int64_t{1}, int64_t{1000003}));

// The kept order follows every change of the pairs and of the trash, made
// through the writer or on another connection.
TEST_F(SetOrderTest, TheKeptOrderFollowsEveryChangeOfThePairsAndTheTrash) {
    for (int64_t i = 1; i <= 120; ++i) ids.push_back(i);
    fillShapes(ids);
    addItems({121, 122});
    const PairWindow all{.Status = "open"}, level2{.Status = "open", .Level = 2};
    const std::pair<std::string, std::string> changes[] = {
        {"a pair recorded",
         "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity) "
         "VALUES (1, 121, 2, 0.99)"},
        {"a pair decided",
         "UPDATE duplicates SET status = 'skipped' WHERE id = (SELECT min(id) FROM duplicates "
         "WHERE status = 'open' AND detection_level = 2)"},
        {"a similarity changed",
         "UPDATE duplicates SET similarity = 0.5 WHERE id = (SELECT max(id) FROM duplicates "
         "WHERE status = 'open')"},
        {"a level changed",
         "UPDATE duplicates SET detection_level = 4 WHERE id = (SELECT max(id) FROM duplicates "
         "WHERE detection_level = 2)"},
        {"a pair deleted", "DELETE FROM duplicates WHERE id = (SELECT min(id) FROM duplicates WHERE status = 'open')"},
        {"an item trashed", "UPDATE media SET deleted_at = '2024-06-01T00:00:00Z' WHERE id = 71"},
        {"an item restored", "UPDATE media SET deleted_at = NULL WHERE id = 71"},
        {"an item removed with its pairs", "DELETE FROM media WHERE id = 72"},
    };
    expectAsWritten(all, "before");
    for (const auto& [what, sql] : changes) {
        exec(sql);
        expectAsWritten(all, what);
        expectAsWritten(level2, what + " (level 2)");
    }
    RecordPairs(*database, {Pair{.a = 3, .b = 122, .level = 2, .similarity = 0.95}});
    expectAsWritten(all, "a pair recorded by a scan");
    // On another connection, outside the writer.
    ASSERT_TRUE(database->ExecScript("UPDATE duplicates SET status = 'kept_b' WHERE detection_level = 0").ok());
    expectAsWritten(all, "decided on another connection");
}

// An item in the trash takes its open pairs out of the windows and out of
// their count, whatever the other item; they come back with the item. The
// decided pairs and the whole list keep them.
TEST_F(SetOrderTest, TheOpenWindowsLeaveOutThePairsOfTrashedItems) {
    ids = {1, 2, 3, 4, 5};
    addItems(ids);
    const int64_t p12 = addPair(1, 2, 2, 0.95), p23 = addPair(2, 3, 2, 0.96), p45 = addPair(4, 5, 2, 0.97);
    const int64_t p14 = addPair(1, 4, 0, 1.0), p35 = addPair(3, 5, 2, 0.9, "skipped");
    const PairWindow open{.Status = "open", .Limit = 100};
    EXPECT_EQ(window(open).ids, (std::vector<int64_t>{p14, p23, p12, p45}));

    exec("UPDATE media SET deleted_at = '2024-06-01T00:00:00Z' WHERE id IN (2, 5)");
    const Expected trashed = window(open);
    EXPECT_EQ(trashed.ids, (std::vector<int64_t>{p14}));
    EXPECT_EQ(trashed.total, 1u);
    EXPECT_EQ(window({.Status = "open", .Offset = 50}).total, 1u);
    EXPECT_EQ(window({.Status = "skipped"}).ids, (std::vector<int64_t>{p35}));
    std::vector<int64_t> whole;
    ASSERT_TRUE(ListPairs(*database, "open", [&](const ListedPair& p) {
                    whole.push_back(p.ID);
                    return true;
                }).ok());
    EXPECT_EQ(whole.size(), 4u);

    exec("UPDATE media SET deleted_at = NULL WHERE id = 2");
    EXPECT_EQ(window(open).ids, (std::vector<int64_t>{p14, p23, p12}));
    exec("UPDATE media SET deleted_at = NULL WHERE id = 5");
    EXPECT_EQ(window(open).ids, (std::vector<int64_t>{p14, p23, p12, p45}));
}

// 60 near-identical items, every two of them a pair, beside a small set: with
// a cap on a set's pairs the large set comes as the 59 pairs of its newest
// item, which join all 60 items; the small set and the count follow the cap.
TEST_F(SetOrderTest, ASetOfManyPairsComesAsThePairsOfItsNewestItem) {
    for (int64_t i = 1; i <= 63; ++i) ids.push_back(i);
    addItems(ids);
    for (int64_t x = 1; x <= 60; ++x) {
        for (int64_t y = x + 1; y <= 60; ++y) addPair(x, y, 2, 0.9 + static_cast<double>((x * y) % 7) / 100);
    }
    const int64_t small1 = addPair(61, 63, 2, 0.95), small2 = addPair(62, 63, 2, 0.97);
    const Expected capped = window({.Status = "open", .Level = 2, .SetPairs = 100, .Limit = 1000});
    ASSERT_EQ(capped.ids.size(), 61u);
    EXPECT_EQ(capped.total, 61u);
    std::set<int64_t> items;
    for (size_t i = 0; i < 59; ++i) {
        auto other =
            database->QueryInt("SELECT media_id_a FROM duplicates WHERE id = ? AND media_id_b = 60", capped.ids[i]);
        ASSERT_TRUE(other.ok() && other->has_value()) << "pair " << capped.ids[i] << " is not one of item 60";
        items.insert(**other);
    }
    EXPECT_EQ(items.size(), 59u);
    EXPECT_EQ(std::vector<int64_t>(capped.ids.end() - 2, capped.ids.end()), (std::vector<int64_t>{small2, small1}));
    EXPECT_EQ(window({.Status = "open", .Level = 2, .Limit = 5000}).ids.size(), 1770u + 2u);
    EXPECT_EQ(window({.Status = "open", .SetPairs = 1770}).total, 1772u);
}

// Items each a pair with its eight next ones, so the newest item's pairs
// reach only a few: capped, the set still comes as pairs that join all its
// items into one set, one fewer than its items.
TEST_F(SetOrderTest, ACappedSetStillJoinsAllItsItems) {
    for (int64_t i = 1; i <= 90; ++i) ids.push_back(i);
    addItems(ids);
    for (int64_t x = 1; x <= 90; ++x) {
        for (int64_t y = x + 1; y <= std::min<int64_t>(90, x + 8); ++y) addPair(x, y, 3, 0.9);
    }
    const Expected capped = window({.Status = "open", .SetPairs = 100});
    ASSERT_EQ(capped.ids.size(), 89u);
    std::map<int64_t, int64_t> part;
    for (const int64_t item : ids) part[item] = item;
    for (const int64_t id : capped.ids) {
        int64_t a = 0, b = 0;
        ASSERT_TRUE(database
                        ->Query(
                            "SELECT media_id_a, media_id_b FROM duplicates WHERE id = ?",
                            [&](const db::Row& r) { a = r.int64(0), b = r.int64(1); }, id)
                        .ok());
        const int64_t from = part[b], to = part[a];
        EXPECT_NE(from, to) << "pair " << id << " joins items already joined";
        for (auto& [item, label] : part) {
            if (label == from) label = to;
        }
    }
    std::set<int64_t> parts;
    for (const auto& [item, label] : part) parts.insert(label);
    EXPECT_EQ(parts.size(), 1u);
}

// A reader that goes on after the last set it took misses nothing after it
// and sees nothing again, whatever was decided or trashed before it, at its
// level or another.
TEST_F(SetOrderTest, ReadingOnAfterASetGoesOnWhereItStood) {
    for (int64_t i = 1; i <= 160; ++i) ids.push_back(i);
    fillShapes(ids);
    const Expected before = window({.Status = "open"});
    ASSERT_GT(before.ids.size(), 100u);
    // The set of the pair at about a third of the list, by its newest item.
    int64_t level = 0, newest = 0;
    ASSERT_TRUE(database
                    ->Query(
                        "SELECT detection_level, max(media_id_a, media_id_b) FROM duplicates WHERE id = ?",
                        [&](const db::Row& r) { level = r.int64(0), newest = r.int64(1); },
                        before.ids[before.ids.size() / 3])
                    .ok());
    const PairWindow onward{.Status = "open", .After = SetKey{level, newest}};
    const Expected after = window(onward);
    ASSERT_FALSE(after.ids.empty());
    ASSERT_LT(after.ids.size(), before.ids.size());
    EXPECT_TRUE(std::equal(after.ids.rbegin(), after.ids.rend(), before.ids.rbegin()));

    // Decide every other pair before the key and trash an item of one of them.
    const std::vector<int64_t> passed(before.ids.begin(), before.ids.end() - static_cast<long>(after.ids.size()));
    std::vector<int64_t> decided;
    for (size_t i = 0; i < passed.size(); i += 2) {
        decided.push_back(passed[i]);
        exec("UPDATE duplicates SET status = 'kept_a' WHERE id = " + std::to_string(passed[i]));
    }
    exec(
        "UPDATE media SET deleted_at = '2024-06-01T00:00:00Z' WHERE id = (SELECT media_id_b FROM duplicates "
        "WHERE id = " +
        std::to_string(passed[1]) + ")");
    expectAsWritten(onward, "after the decisions");
    const Expected later = window(onward);
    const std::set<int64_t> gone(decided.begin(), decided.end());
    for (const int64_t id : later.ids) EXPECT_FALSE(gone.count(id)) << id;
}

}  // namespace
}  // namespace mavlet::duplicates
