#include "audit_fixture.h"

namespace mavlet::audit::test {
namespace {

// A database written before the audit rows had hash columns, then upgraded.
class BackfillTest : public AuditDBTest {
protected:
    void SetUp() override {
        std::vector<db::MigrationFile> before;
        for (auto& f : db::EmbeddedMigrations()) {
            if (f.name < "029") before.push_back(f);
        }
        open(before);
        exec(
            "INSERT INTO audit_log (action, object_type, details, timestamp) VALUES "
            "('consent_granted', 'consent', 'ai_analysis', '2025-01-01T10:00:00Z'), "
            "('fixity_check', 'media', NULL, '2025-01-02T10:00:00Z'), "
            "('eula_accepted', 'eula', 'version=1.0', '2025-01-03T10:00:00Z')");
        reopen();  // applies the remaining migrations
    }
};

TEST_F(BackfillTest, TheFirstStartChainsEveryOldRowInIdOrder) {
    Backfill(*database);
    auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].prevHash, "");
    EXPECT_EQ(stored[0].hash, LegacyHash("", "consent_granted", "2025-01-01T10:00:00Z", "ai_analysis"));
    EXPECT_EQ(stored[1].hash, LegacyHash(stored[0].hash, "fixity_check", "2025-01-02T10:00:00Z", ""));
    EXPECT_EQ(stored[2].prevHash, stored[1].hash);
    EXPECT_TRUE(verify().Verified);

    // Rows inserted later wait for the next start, after the newest chained row.
    insertUnchained("fixity_check");
    EXPECT_TRUE(rows()[3].hash.empty());
    Backfill(*database);
    EXPECT_EQ(rows()[3].prevHash, stored[2].hash);
    Backfill(*database);  // nothing pending: nothing changes
    expectLinked();
    EXPECT_TRUE(verify().Verified);
}

TEST_F(BackfillTest, OneRefusedUpdateRollsTheWholePassBack) {
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF hash ON audit_log WHEN NEW.id = 2 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    Backfill(*database);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE hash IS NOT NULL"), 0);
    exec("DROP TRIGGER refuse");
    Backfill(*database);  // tried again at the next start
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE hash IS NOT NULL"), 3);
    expectLinked();
}

}  // namespace
}  // namespace mavlet::audit::test
