/*
 * Checks two switches that govern processing: consent by type, and the global freeze. Consent is a
 * history: a grant adds a row, a revocation closes the open grant and adds a row of its own, and
 * hasConsent reads the result. The freeze is a single settings row that exists only while
 * processing is frozen. Triggers that refuse a write stand in for database errors, to show that a
 * failed change leaves state and audit log as they were.
 */
#include "privacy/privacy.h"
#include "privacy_fixture.h"

namespace mavlet::api::test {
namespace {

using ConsentTest = PrivacyRoutesTest;

TEST_F(ConsentTest, AFreshDatabaseHasNoConsent) {
    EXPECT_FALSE(handler->hasConsent("ai_analysis"));
    Response r = get("/api/consent");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]\n");
}

TEST_F(ConsentTest, GrantAndRevoke) {
    Response granted = post("/api/consent", R"({"consent_type":"ai_analysis"})");
    ASSERT_EQ(granted.status, 200);
    EXPECT_EQ(granted.body, "{\"consent_type\":\"ai_analysis\",\"status\":\"granted\"}\n");
    EXPECT_TRUE(handler->hasConsent("ai_analysis"));
    Response revoked = del("/api/consent/ai_analysis");
    ASSERT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.body, "{\"consent_type\":\"ai_analysis\",\"status\":\"revoked\"}\n");
    EXPECT_FALSE(handler->hasConsent("ai_analysis"));

    json list = getJSON("/api/consent");
    ASSERT_EQ(list.size(), 2u);
    // The order of the two rows is not taken for granted; the granted flag tells which is which.
    const json& grant = list[0]["granted"] == true ? list[0] : list[1];
    const json& revocation = list[0]["granted"] == true ? list[1] : list[0];
    EXPECT_TRUE(grant["revoked_at"].is_string());
    EXPECT_TRUE(grant["granted_at"].is_string());
    EXPECT_TRUE(revocation["granted_at"].is_null());
    EXPECT_EQ(revocation["revoked_at"], grant["revoked_at"]) << "closed at the time of the revocation";
    // Member order can only be seen in the raw text. find returns the first occurrence, so the
    // positions compared are those of the first entry.
    Response raw = get("/api/consent");
    EXPECT_LT(raw.body.find("\"id\""), raw.body.find("\"consent_type\""));
    EXPECT_LT(raw.body.find("\"revoked_at\""), raw.body.find("\"timestamp\""));

    // The entry for a grant has no hash, so it stands outside the chain, unlike the freeze entries
    // further down.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'consent_granted' AND object_type = 'consent' "
                       "AND details = 'ai_analysis' AND object_id IS NULL AND hash IS NULL"),
              1);
    EXPECT_EQ(auditRows("consent_revoked"), 1);
}

// Two grants followed by one revocation end without consent, so a revocation must not close just
// one of them. Revoking what was never granted still answers 200, and a later grant takes effect.
TEST_F(ConsentTest, TheNewestGrantOrRevocationDecides) {
    struct Step {
        const char* method;  // "grant" or "revoke"
        bool grantedAfter;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{"grant", true}, {"grant", true}, {"revoke", false}},
        {{"revoke", false}, {"grant", true}},
        {{"revoke", false}},
    };
    int n = 0;
    for (const auto& sequence : sequences) {
        // A type for each sequence keeps the history of one from deciding the next.
        const std::string type = "type" + std::to_string(n++);
        for (const auto& step : sequence) {
            Response r = std::string(step.method) == "grant"
                             ? post("/api/consent", "{\"consent_type\":\"" + type + "\"}")
                             : del("/api/consent/" + type);
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(handler->hasConsent(type), step.grantedAfter) << type << " after " << step.method;
        }
    }
}

// Unreadable JSON, a missing or empty type and a type that is not text share one answer, and none
// may leave a row behind.
TEST_F(ConsentTest, AGrantNeedsItsType) {
    for (const char* body : {"{}", "not json", R"({"consent_type":""})", R"({"consent_type":5})"}) {
        Response r = post("/api/consent", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "consent_type required\n") << body;
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM consent_log"), 0);
}

TEST_F(ConsentTest, AFailedRevocationClosesNothing) {
    ASSERT_EQ(post("/api/consent", R"({"consent_type":"face_recognition"})").status, 200);
    // Grants still pass this trigger; only the row that a revocation adds is refused. Closing the
    // grant and adding that row must be one transaction, or the consent would be lost although the
    // request failed.
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON consent_log WHEN NEW.granted = 0 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(del("/api/consent/face_recognition").status, 500);
    EXPECT_TRUE(handler->hasConsent("face_recognition")) << "the closing went back with the failed row";
    EXPECT_EQ(auditRows("consent_revoked"), 0);
}

using FreezeTest = PrivacyRoutesTest;

TEST_F(FreezeTest, SetAndLift) {
    EXPECT_EQ(get("/api/freeze").body, "{\"frozen\":false}\n");
    Response frozen = post("/api/freeze");
    ASSERT_EQ(frozen.status, 200);
    EXPECT_EQ(frozen.body, "{\"status\":\"frozen\"}\n");
    EXPECT_EQ(get("/api/freeze").body, "{\"frozen\":true}\n");
    EXPECT_TRUE(privacy::IsProcessingFrozen(*db));
    EXPECT_EQ(post("/api/freeze").status, 200) << "setting it again succeeds";
    Response lifted = del("/api/freeze");
    ASSERT_EQ(lifted.status, 200);
    EXPECT_EQ(lifted.body, "{\"status\":\"unfrozen\"}\n");
    EXPECT_EQ(get("/api/freeze").body, "{\"frozen\":false}\n");
    // Lifting removes the row instead of storing "false".
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM settings WHERE key = 'processing_frozen'"), 0);
    EXPECT_EQ(del("/api/freeze").status, 200) << "lifting it again succeeds";

    // Two entries, because setting the freeze again is logged as well. The comparison hash != ''
    // is not true for NULL either, so it counts only entries that have a hash.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'processing_freeze' AND object_type = 'system' "
                       "AND details = 'Processing frozen by user (ISO 31700)' AND hash != ''"),
              2);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'processing_unfreeze' "
                       "AND details = 'Processing unfrozen by user (ISO 31700)' AND hash != ''"),
              2);
    EXPECT_EQ(getJSON("/api/audit/verify")["verified"], true);
}

TEST_F(FreezeTest, OnlyTheExactTextTrueFreezes) {
    for (const char* value : {"TRUE", "1", "yes", ""}) {
        // OR REPLACE is needed because the row of the previous round is still there under the same
        // key.
        exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('processing_frozen', '") + value + "')");
        EXPECT_FALSE(privacy::IsProcessingFrozen(*db)) << value;
        EXPECT_EQ(get("/api/freeze").body, "{\"frozen\":false}\n") << value;
    }
}

TEST_F(FreezeTest, AFailedSwitchWriteIsReportedWithoutAuditRow) {
    // The audit entry must depend on the settings write: here that write fails, and an entry would
    // claim a freeze that never happened.
    exec(
        "CREATE TRIGGER refuse_set BEFORE INSERT ON settings WHEN NEW.key = 'processing_frozen' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    Response r = post("/api/freeze");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(auditRows("processing_freeze"), 0);
    // The first trigger has to go, or it would refuse the row that sets up the frozen state. That
    // row is written directly, so it adds no audit entry. The second trigger refuses every delete
    // on settings.
    exec(
        "DROP TRIGGER refuse_set; INSERT INTO settings (key, value) VALUES ('processing_frozen', 'true');"
        "CREATE TRIGGER refuse_lift BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(del("/api/freeze").status, 500);
    EXPECT_EQ(auditRows("processing_unfreeze"), 0);
    // After the failed lift, processing must still count as frozen.
    EXPECT_TRUE(privacy::IsProcessingFrozen(*db));
}

}  // namespace
}  // namespace mavlet::api::test
