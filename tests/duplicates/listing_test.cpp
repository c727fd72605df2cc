// The user's decision on a recorded pair, seen through the listing by status.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "duplicates/duplicates.h"
#include "support/migrated_db.h"
#include "support/testsupport.h"

namespace mavlet::duplicates {
namespace {

// Three videos and two recorded pairs, (1, 2) and (1, 3), in a fresh database. The pairs share
// level and similarity, so status is the one thing the tests change.
class PairStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(database->Writer()
                            .Exec("INSERT INTO media (id, chiffre, original_name, media_type, path) "
                                  "VALUES (?, ?, ?, 'video', ?)",
                                  int64_t{i}, "CH10000" + std::to_string(i), "m" + std::to_string(i),
                                  "f" + std::to_string(i))
                            .ok());
        }
        for (auto [a, b] : {std::pair{1, 2}, std::pair{1, 3}}) {
            // The insert names no status. The tests expect these pairs under "open", so they rely
            // on the column's default.
            auto r = database->Writer().Exec(
                "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity) "
                "VALUES (?, ?, 1, 0.95)",
                int64_t{a}, int64_t{b});
            ASSERT_TRUE(r.ok()) << r.error().message;
            pairIDs.push_back(r->lastInsertId);
        }
    }
    void TearDown() override {
        if (database) database->Close();
    }

    // The ids of the pairs listed under `status`.
    std::vector<int64_t> listed(std::string_view status) {
        std::vector<int64_t> out;
        auto r = ListPairs(*database, status, [&](const ListedPair& p) {
            out.push_back(p.ID);
            return true;
        });
        // The result carries two answers: whether reading worked, and whether the listing ran to
        // its end without the callback stopping it.
        EXPECT_TRUE(r.ok() && *r);
        return out;
    }

    // Borrows a connection for this one change and gives it back on return. If none can be had,
    // its error is passed on as the status.
    Status setStatus(int64_t id, std::string_view status) {
        auto lease = database->Acquire();
        if (!lease) return lease.error();
        return SetPairStatus(**lease, id, status);
    }

    mavlet::test::TempDir dir;
    db::DB database;
    std::vector<int64_t> pairIDs;
};

TEST_F(PairStatusTest, TheDecisionMovesOnlyItsPairToTheNewStatus) {
    // With equal similarity the listing falls back to the id, which is the order in which the
    // pairs were inserted.
    ASSERT_EQ(listed("open"), pairIDs);
    // The same pair is decided three times in a row, so this also covers replacing one decision by
    // another, not just leaving "open".
    for (const char* status : {"kept_a", "kept_b", "skipped"}) {
        ASSERT_TRUE(setStatus(pairIDs[0], status).ok());
        EXPECT_EQ(listed(status), std::vector<int64_t>{pairIDs[0]}) << status;
        EXPECT_EQ(listed("open"), std::vector<int64_t>{pairIDs[1]}) << status;
    }
}

TEST_F(PairStatusTest, AnUnknownPairChangesNothing) {
    // An id that belongs to no pair is reported as success, so a caller cannot tell from the
    // status whether something was changed.
    ASSERT_TRUE(setStatus(pairIDs[1] + 100, "skipped").ok());
    EXPECT_EQ(listed("open"), pairIDs);
    EXPECT_TRUE(listed("skipped").empty());
}

}  // namespace
}  // namespace mavlet::duplicates

namespace mavlet::duplicates {
namespace {

// More pairs than one read of the listing takes, with many equal
// similarities and a few without one: the pairs come in the order and with
// the rows the plain sorted join gives.
TEST(PairListing, ALongListEqualsTheSortedJoinRowForRow) {
    mavlet::test::TempDir dir;
    auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db::DB database = *opened;
    ASSERT_TRUE(db::Migrate(*database).ok());
    // 400 items give 79800 possible pairs, of which 75000 are kept. The insertion order is
    // scrambled so that pair ids do not follow the item ids, and similarity takes at most 1001
    // values, so ties are frequent and the id has to settle them. Every third item has no
    // thumbnail, and the names contain quotes and angle brackets.
    Status filled = database->Writer().WriteTx([](db::Connection& c) {
        return c.ExecScript(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
            "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size, thumb_path) "
            "SELECT i, printf('CH%06d', i), printf('clip \"%d\" <%d>', i, i), 'video', printf('f%d', i), i * 10, "
            "CASE WHEN i % 3 = 0 THEN NULL ELSE printf('t/%d.jpg', i) END FROM n;"
            "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) "
            "SELECT a.id, b.id, (a.id + b.id) % 6, "
            "CASE WHEN (a.id * b.id) % 97 = 0 THEN NULL ELSE ((a.id * 7919 + b.id) % 1001) / 1000.0 END, "
            "CASE WHEN (a.id + b.id) % 11 = 0 THEN 'skipped' ELSE 'open' END "
            "FROM media a JOIN media b ON a.id < b.id ORDER BY (a.id * 31 + b.id) % 1000, a.id, b.id "
            "LIMIT 75000");
    });
    ASSERT_TRUE(filled.ok()) << filled.error().message;

    // Turns a row into one string so that a single comparison covers all its fields and a failure
    // prints the whole row. Six decimals are enough for the similarity, which was built with
    // three.
    auto describe = [](int64_t id, int64_t a, int64_t b, int64_t level, double similarity, std::string_view status,
                       std::string_view nameA, std::string_view thumbA, int64_t sizeA, std::string_view nameB,
                       std::string_view thumbB, int64_t sizeB) {
        return std::to_string(id) + "|" + std::to_string(a) + "|" + std::to_string(b) + "|" + std::to_string(level) +
               "|" + std::to_string(similarity) + "|" + std::string(status) + "|" + std::string(nameA) + "|" +
               std::string(thumbA) + "|" + std::to_string(sizeA) + "|" + std::string(nameB) + "|" +
               std::string(thumbB) + "|" + std::to_string(sizeB);
    };
    std::vector<std::string> expected, got;
    // SQLite sorts NULL below every number, so in descending order the pairs without a similarity
    // come last, by id among themselves.
    Status joined = database->Query(
        "SELECT d.id, d.media_id_a, d.media_id_b, d.detection_level, d.similarity, d.status, "
        "a.original_name, a.thumb_path, a.file_size, b.original_name, b.thumb_path, b.file_size "
        "FROM duplicates d LEFT JOIN media a ON a.id = d.media_id_a LEFT JOIN media b ON b.id = d.media_id_b "
        "WHERE d.status = 'open' ORDER BY d.similarity DESC, d.id",
        [&](const db::Row& r) {
            expected.push_back(describe(r.int64(0), r.int64(1), r.int64(2), r.int64(3), r.real(4), r.text(5), r.text(6),
                                        r.text(7), r.int64(8), r.text(9), r.text(10), r.int64(11)));
        });
    ASSERT_TRUE(joined.ok()) << joined.error().message;
    ASSERT_GT(expected.size(), 65536u);  // more than two reads
    auto listed = ListPairs(*database, "open", [&](const ListedPair& p) {
        got.push_back(describe(p.ID, p.MediaA, p.MediaB, p.Level, p.Similarity, p.Status, p.NameA, p.ThumbA, p.SizeA,
                               p.NameB, p.ThumbB, p.SizeB));
        return true;
    });
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_TRUE(*listed);
    // The sizes must agree before the loop below may index both lists.
    ASSERT_EQ(got.size(), expected.size());
    // ASSERT ends the test at the first row that differs; EXPECT could print tens of thousands of
    // failures after one shift.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "at " << i;

    // A stop part way hands no further pair.
    size_t handed = 0;
    // The callback returns false on its 40000th call, so that pair still counts as handed over. If
    // 65536 pairs are two reads, this stop falls inside the second.
    auto stopped = ListPairs(*database, "open", [&](const ListedPair&) { return ++handed < 40000; });
    ASSERT_TRUE(stopped.ok());
    // Stopping is no error: the call succeeds and says with false that the end was not reached.
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(handed, 40000u);
    database->Close();
}

// The sets of pairs among 80 items at two levels, some decided, read in
// windows as the review reads them: a set ends where a newer item's pair or
// another level begins, the sets found so are the items the open pairs join,
// and deciding pairs of the sets before a window moves the rest of the list
// back by exactly that many pairs.
class PairWindowTest : public mavlet::test::MigratedDBTest {
protected:
    void SetUp() override {
        // Must come first, because the fixture below it provides the open database that the insert
        // uses.
        MigratedDBTest::SetUp();
        // The remainder test picks a thin, scattered share of the 3160 possible pairs, so that the
        // items fall into several separate sets. Pair (1, 61) is in, as 31 + 1037 = 1068 = 12 *
        // 89; its sum 62 is not divisible by 3, which makes it level 3, and 61 is not divisible by
        // 13, which leaves it open.
        Status filled = database->Writer().WriteTx([](db::Connection& c) {
            return c.ExecScript(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80) "
                "INSERT INTO media (id, chiffre, original_name, media_type, path) "
                "SELECT i, printf('CH%06d', i), printf('m%d', i), 'photo', printf('f%d', i) FROM n;"
                "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) "
                "SELECT a.id, b.id, CASE WHEN (a.id + b.id) % 3 = 0 THEN 0 ELSE 3 END, "
                "((a.id * 7919 + b.id) % 1001) / 1000.0, "
                "CASE WHEN (a.id * b.id) % 13 = 0 THEN 'skipped' ELSE 'open' END "
                "FROM media a JOIN media b ON a.id < b.id WHERE (a.id * 31 + b.id * 17) % 89 < 2");
        });
        ASSERT_TRUE(filled.ok()) << filled.error().message;
    }

    struct Listed {
        int64_t id, older, newer, level;
    };
    // Reads open pairs from `offset` on, up to the end when no limit is given. The two ids are put
    // in order, the smaller one counting as the older item, whichever way round the pair was
    // stored.
    std::vector<Listed> window(size_t offset, std::optional<size_t> limit = std::nullopt) {
        std::vector<Listed> out;
        auto r = ListPairWindow(
            orders, *database, {.Status = "open", .Offset = offset, .Limit = limit}, [&](const ListedPair& p) {
                out.push_back({p.ID, std::min(p.MediaA, p.MediaB), std::max(p.MediaA, p.MediaB), p.Level});
                return true;
            });
        EXPECT_TRUE(r.ok() && *r);
        return out;
    }

    // Where each set begins, by the reader's rule.
    static std::vector<size_t> setStarts(const std::vector<Listed>& list) {
        // The rule relies on the first pair of a set containing its newest item and on the sets of
        // a level following each other by rising newest item. With newer items 9, 4, 9, 12 at one
        // level, sets begin at positions 0 and 3. The starting level -1 makes the first pair open
        // a set.
        std::vector<size_t> starts;
        int64_t level = -1, newest = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].level != level || list[i].newer > newest) {
                starts.push_back(i);
                level = list[i].level;
                newest = list[i].newer;
            }
        }
        return starts;
    }

    // The items of each level joined by open pairs, as plain labels.
    std::map<std::pair<int64_t, int64_t>, int64_t> labels() {
        // The level is part of the key because one item can belong to different sets at the two
        // levels.
        std::map<std::pair<int64_t, int64_t>, int64_t> label;  // (level, item) -> smallest item of its set
        std::vector<Listed> pairs;
        Status st =
            database->Query("SELECT id, media_id_a, media_id_b, detection_level FROM duplicates WHERE status = 'open'",
                            [&](const db::Row& r) {
                                pairs.push_back({r.int64(0), r.int64(1), r.int64(2), r.int64(3)});
                            });
        EXPECT_TRUE(st.ok());
        // Each item starts as its own label. The sweeps below carry the smaller label across every
        // pair until nothing changes, which must end since labels only fall. With pairs 5-9 and
        // 2-9 the first sweep leaves 5 at label 5 and 9 at label 2; the second brings 5 to 2.
        for (const Listed& p : pairs) label[{p.level, p.older}] = p.older, label[{p.level, p.newer}] = p.newer;
        for (bool changed = true; changed;) {
            changed = false;
            for (const Listed& p : pairs) {
                int64_t& x = label[{p.level, p.older}];
                int64_t& y = label[{p.level, p.newer}];
                if (x != y) x = y = std::min(x, y), changed = true;
            }
        }
        return label;
    }

    // One object serves every window of the test, so the read after the decisions also shows that
    // an order used before them still gives correct positions.
    PairOrders orders;
};

TEST_F(PairWindowTest, EachSetComesWholeAndDecisionsBeforeAWindowMoveItBackByTheirCount) {
    const std::vector<Listed> list = window(0);
    const std::vector<size_t> starts = setStarts(list);
    // Half of the sets are decided further down, so a handful is needed on both sides of the cut.
    ASSERT_GT(starts.size(), 6u);
    auto label = labels();
    std::set<std::pair<int64_t, int64_t>> seen;  // (level, label) of the sets passed
    for (size_t s = 0; s < starts.size(); ++s) {
        const size_t end = s + 1 < starts.size() ? starts[s + 1] : list.size();
        const int64_t level = list[starts[s]].level;
        const int64_t set = label[std::pair(level, list[starts[s]].older)];
        // Meeting a label a second time means that its pairs were not listed in one piece.
        // Together with the check inside the loop, that each stretch has a single label, this
        // shows the sets come whole.
        EXPECT_TRUE(seen.insert({level, set}).second) << "a set split at " << starts[s];
        for (size_t i = starts[s]; i < end; ++i) {
            EXPECT_EQ(list[i].level, level);
            // Looking up the newer item is enough: an open pair joins its two items, so the older
            // one has the same label.
            const int64_t of = label[std::pair(level, list[i].newer)];
            EXPECT_EQ(of, set) << "pair " << list[i].id << " of another set";
        }
    }
    // Windows put together give the whole list.
    std::vector<int64_t> paged;
    // Steps of 7 do not follow the set boundaries, so windows may begin and end in the middle of a
    // set.
    for (size_t offset = 0; offset < list.size(); offset += 7) {
        for (const Listed& p : window(offset, 7)) paged.push_back(p.id);
    }
    ASSERT_EQ(paged.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(paged[i], list[i].id);

    // Decide every other pair of the first half of the sets.
    const size_t cut = starts[starts.size() / 2];
    // The cut is where a set begins, so the pairs decided here belong to the sets before it and
    // the sets after it stay untouched.
    size_t decided = 0;
    for (size_t i = 0; i < cut; i += 2, ++decided) {
        auto lease = database->Acquire();
        ASSERT_TRUE(lease.ok());
        // The index takes the values 0, 2, 4 and so on, which alternates "skipped" and "kept_a";
        // both must take a pair out of the open list.
        ASSERT_TRUE(SetPairStatus(**lease, list[i].id, i % 4 ? "kept_a" : "skipped").ok());
    }
    // Decided pairs have left the list, so what stood at `cut` now stands that many places
    // earlier. With a cut at 9, positions 0, 2, 4, 6 and 8 are decided, and the window starts at 9
    // - 5 = 4.
    const std::vector<Listed> after = window(cut - decided);
    ASSERT_EQ(after.size(), list.size() - cut);
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, list[cut + i].id) << "at " << i;
}

}  // namespace
}  // namespace mavlet::duplicates
