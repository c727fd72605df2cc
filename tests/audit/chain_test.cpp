/*
 * Drives the audit log's hash chain through appends, tampering, redaction, retention cuts and
 * parallel writers, and compares the stored rows and the verifier's report with the expected ones.
 * The fixture's helpers write, alter and read its database. An appended row gets its hash at once;
 * a row inserted unchained has a NULL hash until the next append gives it one in the legacy form.
 * Order therefore matters: what verify reports depends on which appends ran before it.
 */
#include <thread>

#include "audit_fixture.h"
#include "platform/hash.h"

namespace mavlet::audit::test {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

// Fixed digests pin the input layout of both forms: a changed separator or field order would leave
// rows already stored unverifiable.
TEST(RowHashTest, BothFormsOverTheirFields) {
    EXPECT_EQ(WrittenHash("", "processing_freeze", "system", "Processing frozen by user (ISO 31700)"),
              "8b97985a0edeac55e2cee244d207ac263846fbce3585edc9caa3056398971804");
    const std::string h(64, 'a');
    EXPECT_EQ(LegacyHash(h, "consent_granted", "2026-04-11T09:30:00Z", "ai_analysis"),
              "9287e52b81121bdeb435a63cae0c03176730f2d1ace96368679486fc115c5140");
    // Spells out the legacy input: previous hash, action, timestamp and details joined by '|'. The
    // object type is no part of it, unlike in WrittenHash.
    EXPECT_EQ(LegacyHash(h, "consent_granted", "2026-04-11T09:30:00Z", "ai_analysis"),
              platform::SHA256Hex(h + "|consent_granted|2026-04-11T09:30:00Z|ai_analysis"));
}

using ChainTest = AuditDBTest;

TEST_F(ChainTest, TheFirstAppendOpensTheChainFromTheEmptyText) {
    ASSERT_TRUE(
        Append(*database, "processing_freeze", "system", std::nullopt, "Processing frozen by user (ISO 31700)").ok());
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].prevHash, "");
    EXPECT_EQ(stored[0].hash, "8b97985a0edeac55e2cee244d207ac263846fbce3585edc9caa3056398971804");
    // Checked in SQL because the two columns differ: a missing object id is stored as NULL, while
    // the first prev_hash is an empty text, which NULL would not equal.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE object_id IS NULL AND prev_hash = ''"), 1);
}

// Row 1 is chained, rows 2 and 3 are pending. The append of row 4 must hash 2 on 1, then 3 on 2,
// and only then take row 3's new hash as its own predecessor.
TEST_F(ChainTest, AnAppendChainsThePendingRowsFirstInTheLegacyForm) {
    append("processing_freeze");
    const std::string h = rows()[0].hash;
    exec(
        "INSERT INTO audit_log (action, object_type, details, timestamp) "
        "VALUES ('consent_granted', 'consent', 'ai_analysis', '2026-04-11T09:30:00Z')");
    insertUnchained("fixity_check");
    append("processing_unfreeze");
    auto stored = rows();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[1].prevHash, h);
    EXPECT_EQ(stored[1].hash, LegacyHash(h, "consent_granted", "2026-04-11T09:30:00Z", "ai_analysis"));
    EXPECT_EQ(stored[2].prevHash, stored[1].hash);
    EXPECT_EQ(stored[3].prevHash, stored[2].hash);
    EXPECT_EQ(stored[3].hash, WrittenHash(stored[2].hash, "processing_unfreeze", "system", "d"));
    EXPECT_TRUE(verify().Verified);
}

TEST_F(ChainTest, AnEmptyTableVerifies) {
    ChainReport r = verify();
    EXPECT_TRUE(r.Verified);
    EXPECT_EQ(r.TotalRows, 0);
    EXPECT_EQ(r.CheckedRows, 0);
    EXPECT_EQ(r.FirstBreak, 0);
    EXPECT_TRUE(r.Errors.empty());
}

// Rows without a hash count as checked too, so CheckedRows equal to TotalRows does not mean that
// the chain covers them.
TEST_F(ChainTest, UnchainedRowsAreCountedButNeverBreak) {
    append("a");
    insertUnchained("b");
    insertUnchained("c");
    ChainReport r = verify();
    EXPECT_TRUE(r.Verified);
    EXPECT_EQ(r.TotalRows, 3);
    EXPECT_EQ(r.CheckedRows, 3);
}

// Five appended rows, then one kind of tampering each.
TEST_F(ChainTest, TamperingShowsAsTheFirstBreak) {
    struct Case {
        const char* what;
        std::string sql;
        // Id of the row where the walk notices, not of the row touched: with row 3 deleted, row 4
        // still names H3 while the last hash seen is H2. A row with an emptied hash is passed over
        // with the same result, and a copied prev_hash is caught because row 4's own hash covers
        // it.
        int64_t firstBreak;
        std::string error;  // with H<n> standing for the first 8 digits of row n's hash
    } cases[] = {
        {"a field edited", "UPDATE audit_log SET details = 'other' WHERE id = 3", 3,
         "row 3: hash mismatch (stored H3)"},
        {"the object type edited", "UPDATE audit_log SET object_type = 'media' WHERE id = 2", 2,
         "row 2: hash mismatch (stored H2)"},
        {"a middle row deleted", "DELETE FROM audit_log WHERE id = 3", 4,
         "row 4: prev_hash mismatch (expected H2, got H3)"},
        {"the gap hidden by copying prev_hash on",
         "UPDATE audit_log SET prev_hash = (SELECT prev_hash FROM audit_log WHERE id = 3) WHERE id = 4;"
         "DELETE FROM audit_log WHERE id = 3",
         4, "row 4: hash mismatch (stored H4)"},
        {"a middle hash emptied", "UPDATE audit_log SET hash = '' WHERE id = 3", 4,
         "row 4: prev_hash mismatch (expected H2, got H3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing sqlite_sequence restarts the ids at 1; otherwise the second case's rows would
        // be 6 to 10 and its SQL would hit none of them.
        exec("DELETE FROM audit_log; DELETE FROM sqlite_sequence WHERE name = 'audit_log'");
        for (int i = 1; i <= 5; ++i) append("processing_freeze", "row " + std::to_string(i));
        // The empty slot 0 lets hashes[n] mean row n. Read before the tampering, which may delete
        // the row or empty its hash.
        std::vector<std::string> hashes = {""};
        for (const auto& r : rows()) hashes.push_back(r.hash);
        exec(c.sql);

        ChainReport r = verify();
        EXPECT_FALSE(r.Verified);
        EXPECT_EQ(r.FirstBreak, c.firstBreak);
        std::string expected = c.error;
        for (int n = 1; n <= 5; ++n) {
            const std::string mark = "H" + std::to_string(n);
            // Ends because the replacement, lowercase hex digits and the ellipsis, holds no 'H' to
            // find again.
            for (size_t pos; (pos = expected.find(mark)) != std::string::npos;) {
                expected.replace(pos, mark.size(), hashes[n].substr(0, 8) + kEllipsis);
            }
        }
        ASSERT_FALSE(r.Errors.empty());
        EXPECT_EQ(r.Errors[0], expected);
        EXPECT_EQ(r.Errors.size(), 1u) << "the walk goes on from the broken link";
    }
}

TEST_F(ChainTest, EachBreakIsReportedAndLeavesOneBreakRow) {
    for (int i = 0; i < 6; ++i) append("processing_freeze", std::to_string(i));
    // Rows 1, 3, 4 and 6 stay, so the links break at 3 and at 6.
    exec("DELETE FROM audit_log WHERE id IN (2, 5)");
    ChainReport r = verify();
    EXPECT_EQ(r.FirstBreak, 3);
    EXPECT_EQ(r.Errors.size(), 2u);
    RecordBreak(*database, r);
    // The break row just stored is unchained and counts as a row, so the second report covers five
    // rows and its details differ from the first one's 'rows=4'.
    RecordBreak(*database, verify());
    EXPECT_EQ(
        queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'audit_chain_break' AND object_type = 'audit_log' "
                 "AND details = 'BROKEN at row 3 rows=4' AND hash IS NULL"),
        1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'audit_chain_break'"), 2);
}

TEST_F(ChainTest, RedactionsAndARetentionCutHeadStillVerify) {
    for (int i = 0; i < 4; ++i) append("processing_freeze", std::to_string(i));
    insertUnchained("fixity_check", "checked=3 ok=3 mismatch=0 missing=0");
    append("processing_unfreeze");  // chains the fixity row in the legacy form
    // Redacting row 2 again succeeds and answers the same action, and the row still verifies
    // although its hash was taken over the original details.
    for (int i = 0; i < 2; ++i) {
        auto action = Redact(*database, 2);
        ASSERT_TRUE(action.ok());
        EXPECT_EQ(action->value_or(""), "processing_freeze");
    }
    auto bulk = RedactBulk(*database, "fixity_check");
    ASSERT_TRUE(bulk.ok());
    EXPECT_EQ(bulk->count, 1);
    append("processing_freeze");  // chains the redaction rows
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE details = '[REDACTED]'"), 2);
    EXPECT_TRUE(verify().Verified);

    // Row 4 is now first and names a deleted predecessor. A missing head is accepted, where the
    // same gap in the middle would be a break.
    exec("DELETE FROM audit_log WHERE id <= 3");  // the retention clean-up's cut
    ChainReport r = verify();
    EXPECT_TRUE(r.Verified);
    EXPECT_TRUE(r.Errors.empty());
}

TEST_F(ChainTest, RedactionAnswersWhatItDid) {
    insertUnchained("fixity_fail", "missing: expected=aa actual=");
    insertUnchained("fixity_fail");
    exec("INSERT INTO audit_log (action, object_type, details) VALUES ('fixity_fail', 'media', NULL)");
    auto missing = Redact(*database, 999);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'audit_redact'"), 0);

    auto first = RedactBulk(*database, "fixity_fail");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->count, 2) << "a NULL details row is neither counted nor changed";
    EXPECT_EQ(first->eligible, 2);
    auto again = RedactBulk(*database, "fixity_fail");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->count, 0);
    EXPECT_EQ(again->eligible, 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'audit_redact_bulk' "
                       "AND details = 'bulk-redacted 2 entries of action=fixity_fail'"),
              1);
    for (const char* action : {"fixity_fail", "fixity_recovered", "fixity_check", "nsfw_classified", "age_estimated"}) {
        EXPECT_TRUE(BulkRedactable(action)) << action;
    }
    EXPECT_FALSE(BulkRedactable("consent_granted"));
}

// 8 threads with 15 appends each give 120 rows. Reading the last hash and storing the new row must
// be one step, or two rows would name the same predecessor.
TEST_F(ChainTest, ConcurrentAppendsNeverShareAPredecessor) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                if (i % 3 == 0) (void)InsertUnchained(*database, "fixity_check", "media", std::nullopt, "x");
                (void)Append(*database, "processing_freeze", "system", std::nullopt, std::to_string(t * 100 + i));
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'processing_freeze'"), 120);
    // Holds in any interleaving because each thread follows its unchained insert with an append.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE hash IS NULL"), 0) << "the last append chained them all";
    expectLinked();
    EXPECT_TRUE(verify().Verified);
}

TEST_F(ChainTest, AFailedAppendStoresNeitherTheRowNorThePartialChaining) {
    append("processing_freeze");
    insertUnchained("fixity_check");
    insertUnchained("fixity_check");
    // Lets the pending row 2 be chained and refuses row 3, so the append fails halfway through its
    // work.
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF hash ON audit_log WHEN NEW.id = 3 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(Append(*database, "processing_unfreeze", "system", std::nullopt, "d").ok());
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log"), 3);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE hash IS NULL"), 2) << "row 2 went back unchained";
}

TEST_F(ChainTest, ListingIsNewestFirstWithTheTotal) {
    exec(
        "INSERT INTO audit_log (action, object_type, object_id, details, timestamp) VALUES "
        "('a', 'media', 7, 'x', '2026-01-01T00:00:00Z'), ('b', 'system', NULL, NULL, '2026-03-01T00:00:00Z'), "
        "('c', 'media', 8, 'y', '2026-02-01T00:00:00Z')");
    // Order goes by timestamp, not id: b (March), c (February), a (January). The total ignores the
    // limit, and offset 2 leaves a.
    auto page = List(*database, 2, 0);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->entries.size(), 2u);
    EXPECT_EQ(page->entries[0].Action, "b");
    EXPECT_FALSE(page->entries[0].ObjectID.has_value());
    EXPECT_FALSE(page->entries[0].Details.has_value());
    EXPECT_EQ(page->entries[1].Action, "c");
    EXPECT_EQ(page->total, 3);
    auto rest = List(*database, 2, 2);
    ASSERT_TRUE(rest.ok());
    ASSERT_EQ(rest->entries.size(), 1u);
    EXPECT_EQ(rest->entries[0].ObjectID.value_or(0), 7);
}

}  // namespace
}  // namespace mavlet::audit::test
