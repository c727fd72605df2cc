// The database's part of the health report on real SQLite files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "db/db.h"
#include "db/health.h"
#include "support/testsupport.h"

using namespace mavlet;
using namespace mavlet::db;

namespace {

// Opens and migrates a database in a temporary directory for each test.
class DatabaseHealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok());
        database = *opened;
        ASSERT_TRUE(Migrate(*database).ok());
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp stopped it early, and database may then
        // still be null.
        if (database) database->Close();
    }
    // A failed ASSERT leaves only this helper, so the test goes on after it, already marked as
    // failed.
    void exec(const std::string& sql) { ASSERT_TRUE(database->ExecScript(sql).ok()) << sql; }

    mavlet::test::TempDir dir;
    DB database;
};

TEST_F(DatabaseHealthTest, CountsLiveMediaTagsAndPersons) {
    EXPECT_EQ(CountForHealth(*database).LiveMedia, 0);
    for (int i = 0; i < 3; ++i) {
        // The three rows get C10000, C10001 and C10002 and paths of their own; the first of them
        // is trashed below, which leaves 2 live.
        exec("INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('C1000" + std::to_string(i) +
             "', 'a.mp4', 'video', 'v/" + std::to_string(i) + ".mp4')");
    }
    exec(
        "UPDATE media SET deleted_at = '2024-01-01T00:00:00Z' WHERE chiffre = 'C10000';"
        "INSERT INTO tags (name) VALUES ('a'), ('b'), ('c'), ('d');"
        "INSERT INTO persons (name) VALUES ('p')");
    const HealthCounts counts = CountForHealth(*database);
    EXPECT_EQ(counts.LiveMedia, 2);
    EXPECT_EQ(counts.Tags, 4);
    EXPECT_EQ(counts.Persons, 1);
}

TEST_F(DatabaseHealthTest, TheIntegrityCheckPassesASoundFileOnly) {
    EXPECT_TRUE(PassesIntegrityCheck(*database));

    // A file whose table pages were overwritten.
    const std::string path = dir.path() + "/damaged.db";
    {
        auto made = Database::Open(path, PoolOptions{});
        ASSERT_TRUE(made.ok()) << made.error().message;
        // Journal mode DELETE keeps the committed pages in the main file instead of a WAL file.
        // The 400 rows of 200 random bytes take about 80 kB, so the overwritten range lies well
        // inside the file.
        ASSERT_TRUE((*made)
                        ->ExecScript("PRAGMA journal_mode=DELETE; CREATE TABLE t (x BLOB); "
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                                     "INSERT INTO t SELECT randomblob(200) FROM n; CREATE INDEX tx ON t (x)")
                        .ok());
        EXPECT_TRUE(PassesIntegrityCheck(**made));
        (*made)->Close();
        // Waits until the connections are closed, so that none of them still uses the file while
        // its bytes are overwritten.
        ASSERT_TRUE((*made)->WaitAllClosed(std::chrono::seconds(10)));
    }
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.is_open());
        // With 4096-byte pages this is offset 12296, 8 bytes into the fourth page. The 16384 bytes
        // written cover the rest of that page, the next three and 8 bytes of the eighth. The first
        // page with the file header stays whole.
        file.seekp(4096 * 3 + 8);
        const std::string junk(4096 * 4, '\x5A');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        ASSERT_TRUE(file.good());
    }
    auto damaged = Database::Open(path, PoolOptions{});
    // Opening succeeds despite the damage, so it is the integrity check that has to find it.
    ASSERT_TRUE(damaged.ok()) << damaged.error().message;
    EXPECT_FALSE(PassesIntegrityCheck(**damaged));
    (*damaged)->Close();

    // A check that cannot run at all.
    database->Close();
    // A closed database cannot be checked, and that counts as not passing instead of as an error
    // of its own.
    EXPECT_FALSE(PassesIntegrityCheck(*database));
}

}  // namespace
