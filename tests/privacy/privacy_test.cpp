// The privacy component on a real migrated database, without HTTP.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/db.h"
#include "db/writer.h"
#include "privacy/privacy.h"
#include "support/testsupport.h"

namespace mavlet::privacy {
namespace {

// Gives each test its own folder with a newly opened and migrated database, so rows written by one
// test can't change the counts in another. The failure checks in SetUp are fatal: the test body
// doesn't run on a database that failed to open or migrate.
class PrivacyTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        Status st = db::Migrate(*database);
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    // This runs even when SetUp stopped early. If the open failed, database was not assigned, so
    // the check keeps Close from being called through an empty handle.
    void TearDown() override {
        if (database) database->Close();
    }
    void exec(const std::string& sql) {
        Status st = database->ExecScript(sql);
        ASSERT_TRUE(st.ok()) << st.error().message << "\n" << sql;
    }
    // The consent writes in a transaction of their own, as the server's write queue runs them.
    Status write(const std::function<Status(db::Connection&)>& fn) { return database->Writer().WriteTx(fn); }
    // A failed query gives -1, which no COUNT can return, so a broken statement can't pass for an
    // expected 0. A query that succeeds without a value counts as 0.
    int64_t count(const std::string& sql) {
        auto v = database->QueryInt(sql);
        EXPECT_TRUE(v.ok()) << sql;
        return v.ok() ? v->value_or(0) : -1;
    }

    // Members are destroyed in reverse order, so the database handle goes before the folder that
    // holds its files. Keep dir declared first.
    mavlet::test::TempDir dir;
    db::DB database;
};

TEST_F(PrivacyTest, GrantAndRevokeMoveTheConsentRuleAndLeaveAuditRows) {
    EXPECT_FALSE(ConsentGranted(*database, "ai_analysis"));
    ASSERT_TRUE(write([](db::Connection& c) { return GrantConsent(c, "ai_analysis"); }).ok());
    EXPECT_TRUE(ConsentGranted(*database, "ai_analysis"));
    EXPECT_FALSE(ConsentGranted(*database, "face_recognition")) << "a grant holds for its own type only";
    ASSERT_TRUE(write([](db::Connection& c) { return RevokeConsent(c, "ai_analysis"); }).ok());
    EXPECT_FALSE(ConsentGranted(*database, "ai_analysis"));

    // One grant and one revocation make two rows: revoking closes the open grant and also adds a
    // row of its own with Granted false. That second row has no GrantedAt, which is why the two
    // fields are compared for equality below.
    auto list = ListConsent(*database);
    ASSERT_TRUE(list.ok()) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    for (const ConsentEntry& e : *list) {
        EXPECT_EQ(e.ConsentType, "ai_analysis");
        EXPECT_TRUE(e.RevokedAt.has_value()) << "the grant is closed, the revocation row records its time";
        EXPECT_EQ(e.GrantedAt.has_value(), e.Granted);
    }
    // Consent rows enter the audit log without a hash, unlike the freeze rows further down, which
    // must have one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action IN ('consent_granted', 'consent_revoked') "
                    "AND object_type = 'consent' AND details = 'ai_analysis' AND hash IS NULL"),
              2);
}

// Grants stored as "...T...Z" of the same day as the limit must be judged as
// instants: 364 days back stays open, 366 days back closes.
TEST_F(PrivacyTest, ExpiryClosesOnlyGrantsOlderThanAYear) {
    exec(
        "INSERT INTO consent_log (id, consent_type, granted, granted_at) VALUES "
        "(1, 'ai_analysis', 1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-366 days')), "
        "(2, 'usage_stats', 1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-364 days'))");
    auto revoked = RevokeExpiredConsents(*database);
    ASSERT_TRUE(revoked.ok()) << revoked.error().message;
    EXPECT_EQ(*revoked, 1);
    EXPECT_FALSE(ConsentGranted(*database, "ai_analysis"));
    EXPECT_TRUE(ConsentGranted(*database, "usage_stats"));
    // The second run finds no expired open grant: the first closed the one of 366 days, and the
    // one of 364 days is still inside the limit.
    EXPECT_EQ(*RevokeExpiredConsents(*database), 0) << "a closed grant is not closed again";
}

TEST_F(PrivacyTest, FreezeSwitchIsTheExactTextTrueAndEachChangeIsChained) {
    EXPECT_FALSE(IsProcessingFrozen(*database));
    ASSERT_TRUE(FreezeProcessing(*database).ok());
    EXPECT_TRUE(IsProcessingFrozen(*database));
    ASSERT_TRUE(UnfreezeProcessing(*database).ok());
    EXPECT_FALSE(IsProcessingFrozen(*database));
    // Unfreezing removes the settings row instead of storing another value, so a missing row means
    // not frozen.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'processing_frozen'"), 0);
    // Written straight into the table, this value passes by the freeze functions and adds no audit
    // row. The count below therefore stays at 2, one for the freeze and one for the unfreeze.
    exec("INSERT INTO settings (key, value) VALUES ('processing_frozen', 'TRUE')");
    EXPECT_FALSE(IsProcessingFrozen(*database));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action IN ('processing_freeze', 'processing_unfreeze') "
                    "AND object_type = 'system' AND hash != ''"),
              2);
}

TEST_F(PrivacyTest, RetentionKeepsTheNewestConsentRowOfEachTypeAndCountsWhatItDeleted) {
    exec(
        "INSERT INTO consent_log (consent_type, granted, revoked_at) VALUES "
        "('ai_analysis', 1, '2026-01-02T00:00:00Z'), ('ai_analysis', 0, '2026-01-02T00:00:00Z'), "
        "('usage_stats', 1, NULL);"
        "INSERT INTO audit_log (action, object_type, timestamp) VALUES "
        "('old', 'system', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-40 days')), "
        "('new', 'system', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 days'))");
    // The 2 is one consent row plus one audit row. Of the two ai_analysis rows the earlier grant
    // goes and the revocation stays as the newest of its type, and the audit row of 40 days is
    // past the limit of 30. The single usage_stats row is the newest of its type and stays.
    EXPECT_EQ(CleanupRetention(*database, {30, 30}), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM consent_log"), 2);
    EXPECT_FALSE(ConsentGranted(*database, "ai_analysis")) << "the state of every type is unchanged";
    EXPECT_TRUE(ConsentGranted(*database, "usage_stats"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'old'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'new'"), 1);
}

}  // namespace
}  // namespace mavlet::privacy
