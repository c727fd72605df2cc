// The user's decision on a recorded pair, seen through the listing by status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "duplicates/duplicates.h"
#include "support/testsupport.h"

namespace mavlet::duplicates {
namespace {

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
        EXPECT_TRUE(r.ok() && *r);
        return out;
    }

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
    ASSERT_EQ(listed("open"), pairIDs);
    for (const char* status : {"kept_a", "kept_b", "skipped"}) {
        ASSERT_TRUE(setStatus(pairIDs[0], status).ok());
        EXPECT_EQ(listed(status), std::vector<int64_t>{pairIDs[0]}) << status;
        EXPECT_EQ(listed("open"), std::vector<int64_t>{pairIDs[1]}) << status;
    }
}

TEST_F(PairStatusTest, AnUnknownPairChangesNothing) {
    ASSERT_TRUE(setStatus(pairIDs[1] + 100, "skipped").ok());
    EXPECT_EQ(listed("open"), pairIDs);
    EXPECT_TRUE(listed("skipped").empty());
}

}  // namespace
}  // namespace mavlet::duplicates
