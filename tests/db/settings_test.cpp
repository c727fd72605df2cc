// The settings store on a real migrated database: reads of missing and NULL
// rows, replacement, removal and the one-caller take.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "db/db.h"
#include "db/writer.h"
#include "db/settings.h"
#include "support/testsupport.h"

using namespace mavlet;
using namespace mavlet::db;

namespace {

// Each test gets its own migrated database in its own temporary directory, so no test sees rows
// another one wrote.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok());
        database = *opened;
        ASSERT_TRUE(Migrate(*database).ok());
        // Clears whatever rows the migrations leave in the table; the comparison with an exact map
        // below depends on starting from none.
        ASSERT_TRUE(database->Writer().Exec("DELETE FROM settings").ok());
    }

    // Declared before the handle: members are destroyed in reverse order, so the handle is
    // released before the directory object.
    mavlet::test::TempDir dir;
    DB database;
};

TEST_F(SettingsStoreTest, ReadsWritesAndReplaces) {
    ASSERT_TRUE(database->Writer().Exec("INSERT INTO settings (key, value) VALUES ('nothing', NULL)").ok());
    // The arrow reaches through the result to the optional inside it: a missing key is a
    // successful read without a value, and so is the NULL row.
    EXPECT_FALSE(readSetting(*database, "missing")->has_value());
    EXPECT_FALSE(readSetting(*database, "nothing")->has_value());
    EXPECT_EQ(settingOr(*database, "missing", "fallback"), "fallback");

    ASSERT_TRUE(writeSetting(*database, "flag", "true").ok());
    EXPECT_TRUE(settingIsTrue(*database, "flag"));
    // Only the exact text counts as true: "True" is stored and read back unchanged, yet
    // settingIsTrue says no.
    ASSERT_TRUE(writeSetting(*database, "flag", "True").ok());
    EXPECT_FALSE(settingIsTrue(*database, "flag"));
    EXPECT_EQ(settingOr(*database, "flag"), "True");

    Status inTx = database->Writer().WriteTx([](Connection& conn) -> Status {
        if (Status st = writeSetting(conn, "inside", "1"); !st) return st;
        auto read = readSetting(conn, "inside");
        // An empty optional also compares unequal to "1", so this catches a failed read, a missing
        // row and a wrong value alike.
        if (!read || *read != "1") return Error{"not visible inside the transaction"};
        return OkStatus();
    });
    EXPECT_TRUE(inTx.ok()) << inTx.error().message;

    std::map<std::string, std::string> all;
    ASSERT_TRUE(forEachSetting(*database, [&](const std::string& k, const std::string& v) { all[k] = v; }).ok());
    // The row with the NULL value is still in the table but is not passed to the callback, which
    // leaves two entries.
    EXPECT_EQ(all, (std::map<std::string, std::string>{{"flag", "True"}, {"inside", "1"}}));
}

TEST_F(SettingsStoreTest, DeletesAndTakesOnce) {
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(writeSetting(*database, key, key).ok());
    // A key that has no row does not make the removal fail.
    ASSERT_TRUE(deleteSettings(*database, {"a", "b", "absent"}).ok());
    EXPECT_FALSE(readSetting(*database, "a")->has_value());
    EXPECT_FALSE(readSetting(*database, "b")->has_value());

    auto first = takeSetting(*database, "c");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "c");
    auto second = takeSetting(*database, "c");
    // Finding nothing to take is a success with an empty value, so a caller that comes too late
    // can tell that from a database error.
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());

    ASSERT_TRUE(writeSetting(*database, "d", "x").ok());
    Status removed = database->Writer().WriteTx([](Connection& conn) { return deleteSetting(conn, "d"); });
    EXPECT_TRUE(removed.ok());
    EXPECT_FALSE(readSetting(*database, "d")->has_value());
}

}  // namespace
