// The routes of the process itself through the real binary: version, EULA,
// retention clean-up, log download, and the closing-tab notice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sqlite3.h>
#include <thread>

#include "../http/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::optional<http::test::Response> call(const test::ServerProcess& s, const std::string& method,
                                         const std::string& target, const std::string& body = "",
                                         std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + s.token());
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http::test::request(s.port(), method, target, headers, body);
}

// Statements straight on the server's database, beside the running server.
class Library {
public:
    explicit Library(const std::string& path) {
        sqlite3_open(path.c_str(), &h_);
        sqlite3_busy_timeout(h_, 10000);
    }
    ~Library() { sqlite3_close(h_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out = "no row";
        if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* h_ = nullptr;
};

class SystemRoutes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.stderrText(); }
    void TearDown() override {
        if (server.running()) {
            server.signal(SIGTERM);
            server.waitExit();
        }
    }
    std::string dbPath() const { return server.dataDir() + "/mavlet.db"; }

    test::ServerProcess server;
};

TEST_F(SystemRoutes, VersionAndEulaNeedNoToken) {
    auto version = http::test::request(server.port(), "GET", "/api/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(version->body, "{\"version\":\"2605.4\",\"eula_version\":\"1.0\",\"eula_date\":\"2026-04-11\"}\n");
    EXPECT_EQ(version->header("Content-Type"), "application/json");

    auto eula = http::test::request(server.port(), "GET", "/api/eula");
    ASSERT_TRUE(eula);
    EXPECT_EQ(eula->status, 200);
    EXPECT_EQ(eula->body.rfind("{\"version\":\"1.0\",\"effective\":\"2026-04-11\",\"text\":\"", 0), 0u) << eula->body;
    json doc = json::parse(eula->body);
    EXPECT_FALSE(doc["text"].get<std::string>().empty());

    auto accept = http::test::request(server.port(), "POST", "/api/eula/accept", {}, "{}");
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->status, 401);
}

TEST_F(SystemRoutes, EulaAcceptanceStoresVersionTimeAndOneAuditRowEach) {
    Library lib(dbPath());
    struct Case {
        std::string body, version;
    };
    const Case cases[] = {{"{}", "1.0"}, {"{\"version\":\"\"}", "1.0"}, {"{\"version\":\"2.0\"}", "2.0"}};
    int accepted = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        auto r = call(server, "POST", "/api/eula/accept", k.body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        ++accepted;
        json reply = json::parse(r->body);
        EXPECT_EQ(r->body.rfind("{\"status\":\"accepted\",\"version\":\"" + k.version + "\",\"accepted_at\":", 0), 0u);
        const std::string at = reply["accepted_at"];
        EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
        EXPECT_EQ(lib.text("SELECT value FROM settings WHERE key = 'eula_accepted'"), "true");
        EXPECT_EQ(lib.text("SELECT value FROM settings WHERE key = 'eula_accepted_version'"), k.version);
        EXPECT_EQ(lib.text("SELECT value FROM settings WHERE key = 'eula_accepted_at'"), at);
        EXPECT_EQ(lib.text("SELECT COUNT(*) FROM audit_log WHERE action = 'eula_accepted' AND object_type = 'eula'"),
                  std::to_string(accepted));
        EXPECT_EQ(lib.text("SELECT details FROM audit_log WHERE action = 'eula_accepted' ORDER BY id DESC"),
                  "version=" + k.version);
    }
    auto version = http::test::request(server.port(), "GET", "/api/version");
    EXPECT_NE(version->body.find("\"eula_version\":\"1.0\""), std::string::npos);
    for (const char* bad : {"[", "{\"version\":2}", "{\"version\":[\"2.0\"]}", "[]"}) {
        auto r = call(server, "POST", "/api/eula/accept", bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(r->body, "invalid json\n") << bad;
    }
}

TEST_F(SystemRoutes, RetentionCleanupDeletesExactlyTheExpiredRows) {
    Library lib(dbPath());
    EXPECT_EQ(lib.text("SELECT COUNT(*) FROM consent_log"), "0");
    EXPECT_EQ(lib.text("SELECT COUNT(*) FROM play_history"), "0");
    lib.exec(
        "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('ABCDEFGH', 'a.mp4', 'video', 'a.mp4')");
    // 1500 journal rows: the oldest 500 go.
    lib.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
        "INSERT INTO action_log (action, object_type, object_id, new_value) SELECT 'rating', 'media', 1, i FROM n");
    // Audit rows are compared with the cut-off instant: one from before the
    // cut-off day goes, one of the cut-off day but before the instant goes
    // too, one just after the instant stays.
    lib.exec(
        "INSERT INTO audit_log (action, object_type, details, timestamp) VALUES "
        "('old', 'system', 'gone', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-731 days')), "
        "('edge', 'system', 'gone on the day', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-730 days', '-2 seconds')), "
        "('recent', 'system', 'kept', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-730 days', '+1 hour'))");
    // Consent: only the newest row of each type stays.
    lib.exec(
        "INSERT INTO consent_log (consent_type, granted) VALUES ('ai_analysis', 1), ('ai_analysis', 0), "
        "('ai_analysis', 1), ('usage_stats', 1), ('usage_stats', 0)");
    // Plays: old ones go unless they hold a resume position.
    lib.exec(
        "INSERT INTO play_history (media_id, played_at, resume_position) VALUES "
        "(1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-400 days'), NULL), "
        "(1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-400 days'), 0), "
        "(1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-400 days'), 12.5), "
        "(1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-365 days', '-2 seconds'), NULL), "
        "(1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-10 days'), NULL)");

    auto r = call(server, "POST", "/api/retention/cleanup");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"status\":\"cleaned\",\"deleted_rows\":" + std::to_string(2 + 3 + 3 + 500) + "}\n");
    EXPECT_EQ(lib.text("SELECT COUNT(*) || '|' || MIN(CAST(new_value AS INTEGER)) FROM action_log"), "1000|501");
    EXPECT_EQ(lib.text("SELECT group_concat(details) FROM audit_log WHERE object_type = 'system' AND action IN "
                       "('old', 'edge', 'recent')"),
              "kept");
    EXPECT_EQ(lib.text("SELECT group_concat(consent_type || granted) FROM consent_log"), "ai_analysis1,usage_stats0");
    EXPECT_EQ(lib.text("SELECT group_concat(COALESCE(resume_position, 'none')) FROM play_history"), "12.5,none");

    auto again = call(server, "POST", "/api/retention/cleanup");
    EXPECT_EQ(again->body, "{\"status\":\"cleaned\",\"deleted_rows\":0}\n");
}

// Forced write failures: a refused settings or audit row answers 500 and
// leaves no part of the acceptance behind.
TEST_F(SystemRoutes, AFailedEulaAcceptanceAnswers500AndWritesNothing) {
    Library lib(dbPath());
    const char* triggers[] = {
        "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'eula_accepted' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'eula_accepted_at' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE TRIGGER refuse BEFORE INSERT ON audit_log WHEN NEW.action = 'eula_accepted' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
    };
    for (const char* trigger : triggers) {
        SCOPED_TRACE(trigger);
        lib.exec(trigger);
        auto r = call(server, "POST", "/api/eula/accept", "{\"version\":\"2.0\"}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500) << r->body;
        EXPECT_EQ(lib.text("SELECT COUNT(*) FROM settings WHERE key LIKE 'eula_accepted%'"), "0");
        EXPECT_EQ(lib.text("SELECT COUNT(*) FROM audit_log WHERE action = 'eula_accepted'"), "0");
        lib.exec("DROP TRIGGER refuse");
    }
    auto ok = call(server, "POST", "/api/eula/accept", "{}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << "the route works again once the writes succeed";
}

// A statement of the clean-up that fails counts 0 and is logged; the others
// still delete their rows.
TEST_F(SystemRoutes, AFailingCleanupStatementIsLoggedAndCountsNothing) {
    Library lib(dbPath());
    lib.exec(
        "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('ABCDEFGH', 'a.mp4', 'video', 'a.mp4')");
    lib.exec(
        "INSERT INTO play_history (media_id, played_at) VALUES (1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-400 days'))");
    lib.exec("INSERT INTO consent_log (consent_type, granted) VALUES ('ai_analysis', 1), ('ai_analysis', 0)");
    lib.exec("CREATE TRIGGER refuse BEFORE DELETE ON play_history BEGIN SELECT RAISE(ABORT, 'plays refused'); END");
    auto r = call(server, "POST", "/api/retention/cleanup");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"status\":\"cleaned\",\"deleted_rows\":1}\n");
    EXPECT_EQ(lib.text("SELECT COUNT(*) FROM play_history"), "1");
    const std::string line = "Retention cleanup of play_history failed: ";
    (void)test::waitUntil([&] { return server.stderrText().find(line) != std::string::npos; }, 10s);  // checked below
    const std::string log = server.stderrText();
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("plays refused", at), std::string::npos) << log.substr(at);
}

TEST_F(SystemRoutes, LogDownloadHonoursRangesAndConditionalRequests) {
    auto whole = call(server, "GET", "/api/log");
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(whole->header("Content-Disposition"), "attachment; filename=mavlet.log");
    ASSERT_GE(whole->body.size(), 10u);
    EXPECT_FALSE(whole->header("Last-Modified").empty());

    auto part = call(server, "GET", "/api/log", "", {"Range: bytes=0-9"});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, whole->body.substr(0, 10));
    EXPECT_EQ(part->header("Content-Range").rfind("bytes 0-9/", 0), 0u);

    // The log grows with every request, so a date ahead of it is used.
    auto unchanged = call(server, "GET", "/api/log", "", {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_TRUE(unchanged->body.empty());
    auto changed = call(server, "GET", "/api/log", "", {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"});
    EXPECT_EQ(changed->status, 200);

    auto anonymous = http::test::request(server.port(), "GET", "/api/log");
    EXPECT_EQ(anonymous->status, 401);
}

// The server runs with its waiting periods divided by four: a start-up grace
// of 7.5 s instead of 30 s and a reload window of 1.25 s instead of 5 s.
class DisconnectRoutes : public SystemRoutes {
protected:
    static constexpr int kDivisor = 4;
    static constexpr std::chrono::milliseconds kGrace = 30000ms / kDivisor;
    static constexpr std::chrono::milliseconds kReloadWindow = 5000ms / kDivisor;

    void SetUp() override {
        server.setEnv("MAVLET_TEST_PERIOD_DIVISOR", std::to_string(kDivisor));
        SystemRoutes::SetUp();
    }
};

// A notice during the start-up grace is ignored, one followed by a heartbeat
// within the reload window too; a notice with no heartbeat after it ends the
// process.
TEST_F(DisconnectRoutes, EndsTheProcessOnlyAfterStartUpAndWithoutAHeartbeat) {
    const auto started = std::chrono::steady_clock::now();
    auto early = call(server, "POST", "/api/disconnect");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 204);
    EXPECT_TRUE(early->body.empty());
    // These periods are what is tested: real time must pass for a window to close.
    std::this_thread::sleep_for(kReloadWindow * 13 / 10);
    ASSERT_TRUE(server.running()) << "a notice during start-up ended the process";

    std::this_thread::sleep_until(started + kGrace + 250ms);
    ASSERT_EQ(call(server, "POST", "/api/disconnect")->status, 204);
    std::this_thread::sleep_for(kReloadWindow * 2 / 5);
    auto beat = call(server, "POST", "/api/heartbeat");
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->status, 204);
    std::this_thread::sleep_for(kReloadWindow);
    ASSERT_TRUE(server.running()) << "a reload's heartbeat did not keep the process";

    ASSERT_EQ(call(server, "POST", "/api/disconnect")->status, 204);
    EXPECT_EQ(server.waitExit(20s), 0);
    EXPECT_NE((server.stdoutText() + server.stderrText()).find("browser tab closed"), std::string::npos)
        << server.stdoutText() << server.stderrText();
}

// A tab closes in one browser while a page in another, which hears nothing of
// it, polls the task list (every 2 s, here a quarter of that) and has sent its
// heartbeat (every 15 s) before the notice: its polls keep the process. Once
// the last tab closed, requests that carry the token but no page's cookie (a
// script's) do not.
TEST_F(DisconnectRoutes, APagePollingInAnotherBrowserKeepsTheProcessWhenATabCloses) {
    const auto started = std::chrono::steady_clock::now();
    const std::string cookie = "Cookie: velko_token=" + server.token();
    const auto poll = [&](const std::vector<std::string>& headers) {
        auto reply = http::test::request(server.port(), "GET", "/api/tasks/progress", headers);
        return reply && reply->status == 200;
    };
    // Polls for `span` (real time must pass for a window to close) or until
    // the process ended; the number of polls not answered.
    const auto keepPolling = [&](const std::vector<std::string>& headers, std::chrono::milliseconds span) {
        int unanswered = 0;
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until && server.running()) {
            if (!poll(headers)) ++unanswered;
            std::this_thread::sleep_for(2000ms / kDivisor);
        }
        return unanswered;
    };
    ASSERT_TRUE(poll({cookie}));
    std::this_thread::sleep_until(started + kGrace + 250ms);

    // The closing tab's notice carries the cookie as well.
    ASSERT_EQ(http::test::request(server.port(), "POST", "/api/disconnect", {cookie})->status, 204);
    EXPECT_EQ(keepPolling({cookie}, kReloadWindow * 3), 0);
    ASSERT_TRUE(server.running()) << "a tab's notice ended the process under a page still open";

    ASSERT_EQ(http::test::request(server.port(), "POST", "/api/disconnect", {cookie})->status, 204);
    (void)keepPolling({"Authorization: Bearer " + server.token()}, kReloadWindow * 3);  // ends with the process
    EXPECT_EQ(server.waitExit(20s), 0);
    EXPECT_NE(server.stderrText().find("browser tab closed"), std::string::npos) << server.stderrText();
}

}  // namespace
