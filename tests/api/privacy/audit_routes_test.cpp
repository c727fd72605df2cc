/*
 * Checks the audit log routes: listing by page, verifying the hash chain, and redacting one entry
 * or all entries of an action. Entries come from auditLog where the chain matters and from a plain
 * INSERT in the bulk test. Redaction replaces the details and keeps the chain valid, whereas a
 * deleted row breaks it. A found break and a single redaction add entries of their own, so the log
 * grows while it is being tested.
 */
#include "privacy_fixture.h"

namespace mavlet::api::test {
namespace {

using AuditRoutesTest = PrivacyRoutesTest;

TEST_F(AuditRoutesTest, AnEmptyLogListsAndVerifies) {
    Response list = get("/api/audit-log");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "{\"entries\":[],\"limit\":50,\"offset\":0,\"total\":0}\n");
    Response verify = get("/api/audit/verify");
    ASSERT_EQ(verify.status, 200);
    EXPECT_EQ(verify.body, "{\"verified\":true,\"total_rows\":0,\"checked_rows\":0}\n");
    // A verification without findings writes no entry.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(AuditRoutesTest, ListingBounds) {
    for (int i = 0; i < 3; ++i) handler->auditLog("processing_freeze", "system", std::nullopt, "x");
    // A limit that is not accepted falls back to 50 and is not clamped: 1001 gives 50, not 1000. A
    // negative or unreadable offset becomes 0, and one past the end is kept and shows no entries.
    // The total counts the whole log, whatever the page.
    struct Case {
        const char* query;
        int64_t limit, offset;
        size_t shown;
    } cases[] = {
        {"", 50, 0, 3},
        {"?limit=0", 50, 0, 3},
        {"?limit=1001", 50, 0, 3},
        {"?limit=word", 50, 0, 3},
        {"?limit=1000", 1000, 0, 3},
        {"?limit=2&offset=-5", 2, 0, 2},
        {"?limit=1&offset=2", 1, 2, 1},
        {"?offset=x", 50, 0, 3},
        {"?offset=9", 50, 9, 0},
    };
    for (const auto& c : cases) {
        json reply = getJSON(std::string("/api/audit-log") + c.query);
        EXPECT_EQ(reply["limit"], c.limit) << c.query;
        EXPECT_EQ(reply["offset"], c.offset) << c.query;
        EXPECT_EQ(reply["entries"].size(), c.shown) << c.query;
        EXPECT_EQ(reply["total"], 3) << c.query;
    }
    // The raw text is compared because a parsed json object no longer shows the order of its
    // members. With a limit of 1 the newest entry, id 3, is the one shown.
    Response raw = get("/api/audit-log?limit=1");
    EXPECT_NE(raw.body.find("\"id\":3,\"action\":\"processing_freeze\",\"object_type\":\"system\",\"object_id\":null,"
                            "\"details\":\"x\",\"timestamp\":\""),
              std::string::npos)
        << raw.body;
}

TEST_F(AuditRoutesTest, ABrokenChainIsReportedAndRecordedEachTime) {
    for (int i = 0; i < 4; ++i) handler->auditLog("processing_freeze", "system", std::nullopt, std::to_string(i));
    // Once row 3 is gone, row 4 follows row 2, so the check expects the hash of row 2 while row 4
    // still carries that of the deleted row.
    const std::string before = queryText("SELECT hash FROM audit_log WHERE id = 2").value_or("");
    exec("DELETE FROM audit_log WHERE id = 3");
    for (int round = 1; round <= 2; ++round) {
        json report = getJSON("/api/audit/verify");
        EXPECT_EQ(report["verified"], false);
        EXPECT_EQ(report["first_break"], 4);
        // One error in the second round too: the entry written about the break continues the chain
        // and is no break itself. Stopping here also protects the index below.
        ASSERT_EQ(report["errors"].size(), 1u);
        EXPECT_EQ(report["errors"][0].get<std::string>().rfind(
                      "row 4: prev_hash mismatch (expected " + before.substr(0, 8) + "\xE2\x80\xA6, got ", 0),
                  0u);
        // One new entry for each verification, so the count equals the round.
        EXPECT_EQ(auditRows("audit_chain_break"), round);
    }
}

TEST_F(AuditRoutesTest, SingleRedaction) {
    handler->auditLog("processing_freeze", "system", std::nullopt, "secret");
    Response r = post("/api/audit/1/redact");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"id\":1,\"note\":\"Details replaced; row + hash chain preserved (ISO 27037).\","
              "\"status\":\"redacted\"}\n");
    EXPECT_EQ(queryText("SELECT details FROM audit_log WHERE id = 1"), "[REDACTED]");
    // The redaction is itself logged, with the id and action of the entry but without the removed
    // text.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'audit_redact' AND object_id = 1 AND "
                       "details = 'redacted entry 1 (action=processing_freeze)'"),
              1);
    EXPECT_EQ(post("/api/audit/1/redact").status, 200) << "a row may be redacted again";
    EXPECT_EQ(auditRows("audit_redact"), 2);
    // The check has to accept a row whose details were replaced after its hash was made.
    EXPECT_EQ(getJSON("/api/audit/verify")["verified"], true);

    Response bad = post("/api/audit/abc/redact");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "invalid id\n");
    Response missing = post("/api/audit/999/redact");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "entry not found\n");
}

TEST_F(AuditRoutesTest, BulkRedaction) {
    exec(
        "INSERT INTO audit_log (action, object_type, object_id, details) VALUES "
        "('nsfw_classified', 'media', 1, 'score=0.1'), ('nsfw_classified', 'media', 2, 'score=0.2')");
    Response r = post("/api/audit/redact-bulk?action=nsfw_classified");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"action\":\"nsfw_classified\",\"count\":2,\"eligible\":2,"
              "\"note\":\"Rows + hash chain preserved (ISO 27037).\",\"status\":\"redacted\"}\n");
    // Entries already redacted are no longer eligible in bulk, whereas the single route takes them
    // again.
    json again = parse(post("/api/audit/redact-bulk?action=nsfw_classified"));
    EXPECT_EQ(again["count"], 0);
    EXPECT_EQ(again["eligible"], 0);

    // A missing and an empty action get the same answer. An action outside the allow-list is
    // refused as such, whether or not the log has entries for it.
    struct Case {
        const char* target;
        const char* body;
    } refusals[] = {
        {"/api/audit/redact-bulk", "action query parameter required\n"},
        {"/api/audit/redact-bulk?action=", "action query parameter required\n"},
        {"/api/audit/redact-bulk?action=consent_granted", "action not in redact allow-list\n"},
    };
    for (const auto& c : refusals) {
        Response refused = post(c.target);
        EXPECT_EQ(refused.status, 400) << c.target;
        EXPECT_EQ(refused.body, c.body) << c.target;
    }
}

}  // namespace
}  // namespace mavlet::api::test
