// The audit chain through the real binary: rows written by requests, chained
// by the next append and by the next start, verified across a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <set>
#include <sqlite3.h>
#include <thread>

#include "../http/http_client.h"
#include "support/server_process.h"

using namespace mavlet;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// One row of audit_log; an empty hash or prevHash also stands for NULL in the database.
struct ChainRow {
    int64_t id;
    std::string action, hash, prevHash;
};

// Reads the log through a read-only connection of its own, so it works while the server runs. The
// order by id is the order in which the chain is checked.
std::vector<ChainRow> chainRows(const std::string& dbPath) {
    std::vector<ChainRow> out;
    sqlite3* h = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    // Waits up to 5 seconds for a lock the server holds instead of failing at once.
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT id, action, COALESCE(hash, ''), COALESCE(prev_hash, '') FROM audit_log ORDER BY id",
                       -1, &st, nullptr);
    // The statement stays null when it could not be prepared; the result is then empty and the
    // callers' size checks fail.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        // A string cannot be built from a null pointer, which is why the query turns NULL hashes
        // into empty text.
        auto text = [&](int c) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))); };
        out.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3)});
    }
    // Finalize comes before close, because sqlite3_close refuses a connection with open
    // statements.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

std::optional<http::test::Response> call(const test::ServerProcess& s, const std::string& method,
                                         const std::string& target, const std::string& body = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " + s.token()};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http::test::request(s.port(), method, target, headers, body);
}

// Requires exit status 0, so a server that dies from the signal instead of shutting down fails the
// test.
void stop(test::ServerProcess& s) {
    s.signal(SIGTERM);
    EXPECT_EQ(s.waitExit(), 0);
}

}  // namespace

TEST(AuditServer, RowsWithoutHashAreChainedByTheNextFreezeAndVerifyAfterARestart) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    auto grant = call(server, "POST", "/api/consent", R"({"consent_type":"ai_analysis"})");
    ASSERT_TRUE(grant && grant->status == 200);
    auto fixity = call(server, "POST", "/api/fixity/check");
    ASSERT_TRUE(fixity && fixity->status == 200) << (fixity ? fixity->body : "");
    // The rows are read only after this append, which also chains earlier rows that were written
    // without a hash.
    auto freeze = call(server, "POST", "/api/freeze");
    ASSERT_TRUE(freeze && freeze->status == 200);

    auto rows = chainRows(server.dataDir() + "/mavlet.db");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].action, "consent_granted");
    EXPECT_EQ(rows[1].action, "fixity_check");
    EXPECT_EQ(rows[2].action, "processing_freeze");
    // The first row has no predecessor, so its link is empty.
    EXPECT_EQ(rows[0].prevHash, "");
    EXPECT_EQ(rows[1].prevHash, rows[0].hash);
    EXPECT_EQ(rows[2].prevHash, rows[1].hash);
    // A SHA-256 hash takes 64 hex digits.
    for (const auto& r : rows) EXPECT_EQ(r.hash.size(), 64u) << r.action;

    // A row inserted without hash after the last append waits for the next start.
    auto ack = call(server, "POST", "/api/reminders/ack", R"({"key":"reminder.last.backup_verify"})");
    ASSERT_TRUE(ack && ack->status == 200);
    stop(server);

    ASSERT_TRUE(server.start()) << server.stderrText();
    // Exactly one entry is backfilled, the acknowledgement; the three rows before it already had
    // their hashes.
    EXPECT_NE(server.stderrText().find("Audit log: backfilled 1 legacy entries with SHA-256 hashes (ISO 27037)"),
              std::string::npos)
        << server.stderrText();
    auto verify = call(server, "GET", "/api/audit/verify");
    ASSERT_TRUE(verify && verify->status == 200);
    // Three rows from before plus the backfilled one make 4, and equal totals show that none was
    // left out.
    EXPECT_EQ(verify->body, "{\"verified\":true,\"total_rows\":4,\"checked_rows\":4}\n");
    // The backfilled row links to a hash read before the restart, so the start continued the old
    // chain and did not begin a new one.
    EXPECT_EQ(chainRows(server.dataDir() + "/mavlet.db")[3].prevHash, rows[2].hash);
    stop(server);
}

TEST(AuditServer, ParallelFreezesAndGrantsFormOneChain) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 80; ++i) {
        clients.emplace_back([&, i] {
            // Every fourth client grants consent: i = 3, 7, up to 79 makes 20 grants, and the
            // other 60 freeze.
            auto r = i % 4 == 3 ? call(server, "POST", "/api/consent", R"({"consent_type":"usage_stats"})")
                                : call(server, "POST", "/api/freeze");
            if (r && r->status == 200) ++ok;
        });
    }
    for (auto& t : clients) t.join();
    ASSERT_EQ(ok.load(), 80);
    // If grants were written last, they would still lack a hash and fail the length check below.
    // This request adds one row, hence 81 for 80 clients.
    auto last = call(server, "DELETE", "/api/freeze");  // chains the grants that came last
    ASSERT_TRUE(last && last->status == 200);

    auto rows = chainRows(server.dataDir() + "/mavlet.db");
    ASSERT_EQ(rows.size(), 81u);
    std::set<std::string> hashes;
    int freezes = 0, grants = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].hash.size(), 64u) << "row " << rows[i].id;
        // Two appends that had read the same last row would share a prevHash, and the second of
        // them would fail here.
        EXPECT_EQ(rows[i].prevHash, i == 0 ? "" : rows[i - 1].hash) << "row " << rows[i].id;
        EXPECT_TRUE(hashes.insert(rows[i].hash).second) << "row " << rows[i].id;
        freezes += rows[i].action == "processing_freeze";
        grants += rows[i].action == "consent_granted";
    }
    // 60 and 20 cover the 80 clients; the row of the closing DELETE counts in neither.
    EXPECT_EQ(freezes, 60);
    EXPECT_EQ(grants, 20);
    auto verify = call(server, "GET", "/api/audit/verify");
    ASSERT_TRUE(verify);
    EXPECT_EQ(json::parse(verify->body)["verified"], true);
    stop(server);
}

TEST(AuditServer, TheIncidentRouteComesBeforeTheAIRoutes) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    // The exact body below shows which route answered, as a status of 200 alone would not.
    auto r = call(server, "POST", "/api/ai/incident", R"({"feature":"tags","description":"wrong tag"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "{\"status\":\"received\",\"severity\":\"P2\"}\n");
    auto matrix = call(server, "GET", "/api/compliance/matrix");
    ASSERT_TRUE(matrix && matrix->status == 200);
    EXPECT_EQ(json::parse(matrix->body)["total"], 93);
    stop(server);
}
