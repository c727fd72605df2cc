// Stack detection over media rows of a real database.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "db/writer.h"
#include "scanner/stacks.h"
#include "scanner_testkit.h"

namespace mavlet::scanner {
namespace {

// Each test gets a fresh fixture and so an empty media table. Tests insert rows with add(), run
// detection with detect() and read the outcome back with stacks().
class StacksTest : public ::testing::Test {
protected:
    // The counter keeps the chiffre different for each row, as in S1XXXXX and S2XXXXX, even when
    // names repeat. An empty date is stored as NULL, not as an empty string.
    int64_t add(const std::string& name, int64_t size, const std::string& date) {
        const int64_t id = db.AddMedia("S" + std::to_string(++serial) + "XXXXX", name, name + ".x");
        auto r = db->Writer().Exec("UPDATE media SET file_size = ?, date_created = ? WHERE id = ?", size,
                                   date.empty() ? std::optional<std::string>() : std::optional<std::string>(date), id);
        EXPECT_TRUE(r.ok());
        return id;
    }

    int64_t detect() {
        auto r = DetectStacks(*db);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        // -1 cannot be mistaken for a count of new stacks, so a failed run also misses the
        // caller's expectation.
        return r.ok() ? *r : -1;
    }

    struct Stack {
        std::string name;
        int64_t primary = 0;
        std::vector<int64_t> members;
    };

    // Returns stacks in id order, each with its members in id order, so tests can compare whole
    // vectors. The member queries run after the outer query has finished, not inside its row
    // callback.
    std::vector<Stack> stacks() {
        std::vector<std::pair<int64_t, Stack>> found;
        Status st = db->Query("SELECT id, name, primary_media_id FROM media_stacks ORDER BY id", [&](const db::Row& r) {
            found.push_back({r.int64(0), {r.text(1), r.int64(2), {}}});
        });
        EXPECT_TRUE(st.ok());
        std::vector<Stack> out;
        for (auto& [id, stack] : found) {
            Status members = db->Query(
                "SELECT id FROM media WHERE stack_id = ? ORDER BY id",
                [&](const db::Row& m) { stack.members.push_back(m.int64(0)); }, id);
            EXPECT_TRUE(members.ok());
            out.push_back(stack);
        }
        return out;
    }

    testkit::TestDB db;
    int serial = 0;
};

TEST_F(StacksTest, NameTwinsFormOneStackNamedAfterTheLargerFile) {
    // The dates lie a month apart, so only the shared name can join these two.
    const int64_t photo = add("IMG_0042", 1000, "2024-01-01T10:00:00Z");
    const int64_t video = add("IMG_0042", 5000, "2024-02-01T10:00:00Z");
    add("IMG_0099", 10, "");
    EXPECT_EQ(detect(), 1);
    const auto all = stacks();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "IMG_0042");
    EXPECT_EQ(all[0].primary, video);
    // Members are listed by id, so the smaller photo comes first although the video is primary.
    EXPECT_EQ(all[0].members, (std::vector<int64_t>{photo, video}));
}

TEST_F(StacksTest, BaseNameIgnoresCaseAndTheLastExtension) {
    const int64_t a = add("Holiday.jpg", 10, "");
    const int64_t b = add("HOLIDAY", 10, "");
    // Cutting these names at their leading dot would leave both with an empty base; the count of 1
    // shows that they do not become twins.
    add(".hidden", 10, "");
    add(".other", 10, "");
    EXPECT_EQ(detect(), 1);
    const auto all = stacks();
    ASSERT_EQ(all.size(), 1u);
    // Equal sizes: the earlier entry in name order stays primary.
    EXPECT_EQ(all[0].primary, b);
    EXPECT_EQ(all[0].members, (std::vector<int64_t>{a, b}));
}

TEST_F(StacksTest, BurstOfFiveShotsOneSecondApart) {
    std::vector<int64_t> ids;
    for (int i = 1; i <= 5; ++i) {
        // The names differ, so only the times can join the shots. The third has 900 bytes against
        // 100 for the others, which makes it primary and gives the burst its name.
        ids.push_back(
            add("IMG_000" + std::to_string(i), i == 3 ? 900 : 100, "2024-05-01T12:00:0" + std::to_string(i) + "Z"));
    }
    EXPECT_EQ(detect(), 1);
    const auto all = stacks();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Burst: IMG_0003");
    EXPECT_EQ(all[0].primary, ids[2]);
    EXPECT_EQ(all[0].members, ids);
}

TEST_F(StacksTest, GapOfFourSecondsSplitsTheBurst) {
    // The gaps are 1, 4, 1 and 3 seconds, so the run breaks after the second shot and the last
    // three stay together. The last time also checks the form with a space and no Z.
    const char* times[] = {"2024-05-01T12:00:00Z", "2024-05-01T12:00:01Z", "2024-05-01T12:00:05Z",
                           "2024-05-01T12:00:06Z", "2024-05-01 12:00:09"};  // 3 s exactly still joins
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(add("IMG_000" + std::to_string(i + 1), 100, times[i]));
    EXPECT_EQ(detect(), 1);
    const auto all = stacks();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].members, (std::vector<int64_t>{ids[2], ids[3], ids[4]}));
    // The first two shots are only a second apart but remain unstacked: a run of two is too short
    // for a burst.
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media WHERE stack_id IS NULL"), 2);
}

TEST_F(StacksTest, StackedTrashedAndUndatedMediaAreLeftOut) {
    add("A", 1, "2024-05-01T12:00:00Z");
    add("B", 1, "2024-05-01T12:00:01Z");
    const int64_t trashed = add("C", 1, "2024-05-01T12:00:02Z");
    db.Exec("UPDATE media SET deleted_at = '2024-06-01T00:00:00Z' WHERE id = " + std::to_string(trashed));
    add("D", 1, "");
    add("E", 1, "not a date");
    // A and B are close enough but only two; C would be the third if it were not trashed, and D
    // and E have no usable time.
    EXPECT_EQ(detect(), 0);

    // F takes the time that C had and completes the run of A, B and F.
    add("F", 1, "2024-05-01T12:00:02Z");
    EXPECT_EQ(detect(), 1);
    // A later run never extends an existing stack: new twins form their own.
    add("A", 1, "");
    // The first A already belongs to the burst, so the new one has no free twin until another A
    // arrives.
    EXPECT_EQ(detect(), 0);
    add("A", 1, "");
    EXPECT_EQ(detect(), 1);
    const auto all = stacks();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].members.size(), 3u);
    EXPECT_EQ(all[1].members.size(), 2u);
}

TEST_F(StacksTest, RunsStartedTogetherStackEachPairOnce) {
    constexpr int kPairs = 200;
    for (int i = 0; i < kPairs; ++i) {
        add("pair" + std::to_string(i), 1, "");
        add("pair" + std::to_string(i), 2, "");
    }
    std::vector<std::future<Result<int64_t>>> runs;
    // The async policy forces real threads. Should an assertion below return early, the
    // destructors of the remaining futures still wait for their runs, so the database outlives
    // them.
    for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return DetectStacks(*db); }));
    int64_t created = 0;
    for (auto& run : runs) {
        auto r = run.get();
        ASSERT_TRUE(r.ok()) << r.error().message;
        created += *r;
    }
    // Which run creates which stack is open; only the sum over the four is fixed.
    EXPECT_EQ(created, kPairs);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media_stacks"), kPairs);
    // The totals alone would not reveal a stack that lost a member to another run.
    EXPECT_EQ(
        db.Int("SELECT COUNT(*) FROM media_stacks s WHERE (SELECT COUNT(*) FROM media m WHERE m.stack_id = s.id) != 2"),
        0);
}

TEST_F(StacksTest, NoUnstackedMediaGivesZero) { EXPECT_EQ(detect(), 0); }

}  // namespace
}  // namespace mavlet::scanner
