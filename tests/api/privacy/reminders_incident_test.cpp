/*
 * Tests the reminder routes, the parser for their times and the route for AI incident reports.
 * Reminder tests store a last-run time in the settings table, directly or through the ack route,
 * and read the overdue days and severity worked out from it. Incident tests post reports and
 * follow them to the reply, to a line in ai_incidents.jsonl and to the audit log.
 */
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "api/privacy/reminders.h"
#include "privacy_fixture.h"

namespace mavlet::api::test {
namespace {

// Takes fractions of a day and cuts the result to whole seconds; a negative number gives a time in
// the future. Callers add 0.1 to a day count so that the seconds a test takes cannot tip it over a
// day boundary.
std::string utcDaysAgo(double days) {
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days * 86400);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

using RemindersTest = PrivacyRoutesTest;

// Without a stored time a reminder counts as overdue by its full interval, and the entry has no
// last_run.
TEST_F(RemindersTest, NeverAcknowledgedIsCritical) {
    Response r = get("/api/reminders");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "[{\"key\":\"reminder.last.key_rotation\",\"label\":\"Schluessel-Rotation (alle 90 Tage)\","
              "\"interval_days\":90,\"overdue_days\":90,\"severity\":\"critical\"},"
              "{\"key\":\"reminder.last.backup_verify\",\"label\":\"Backup-Verify (woechentlich)\","
              "\"interval_days\":7,\"overdue_days\":7,\"severity\":\"critical\"},"
              "{\"key\":\"reminder.last.consent_renewal\",\"label\":\"Consent-Renewal ER-007 (jaehrlich)\","
              "\"interval_days\":365,\"overdue_days\":365,\"severity\":\"critical\"}]\n");
}

// Overdue is the number of whole days passed minus the interval, and never below 0: 10.1 days
// against 7 gives 3, and 7.9 days still gives 0. The severity turns critical once more than half
// the interval is overdue, so with 90 days 45 is a warning and 46 is critical.
TEST_F(RemindersTest, OverdueDaysAndSeverity) {
    struct Case {
        const char* key;
        double daysAgo;
        int64_t overdue;
        const char* severity;
    } cases[] = {
        {"reminder.last.backup_verify", 10.1, 3, "warning"},  {"reminder.last.backup_verify", 11.1, 4, "critical"},
        {"reminder.last.backup_verify", 6.5, 0, "info"},      {"reminder.last.backup_verify", 7.9, 0, "info"},
        {"reminder.last.key_rotation", 100.1, 10, "warning"}, {"reminder.last.key_rotation", 136.1, 46, "critical"},
        {"reminder.last.key_rotation", 135.1, 45, "warning"}, {"reminder.last.consent_renewal", 548.1, 183, "critical"},
        {"reminder.last.consent_renewal", -3, 0, "info"},
    };
    // Gives for each case the place of its key in the reply: rotation 0, backup 1, consent 2. It
    // has to be kept in step with the table above.
    const size_t index[] = {1, 1, 1, 1, 0, 0, 0, 2, 2};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string stamp = utcDaysAgo(c.daysAgo);
        // Keys repeat from case to case, so the stored time is replaced; a plain INSERT could
        // clash with the row from the case before.
        exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('") + c.key + "', '" + stamp + "')");
        json item = getJSON("/api/reminders")[index[i]];
        EXPECT_EQ(item["overdue_days"], c.overdue) << c.key << " " << c.daysAgo;
        EXPECT_EQ(item["severity"], c.severity) << c.key << " " << c.daysAgo;
        EXPECT_EQ(item["last_run"], stamp);
    }
}

TEST_F(RemindersTest, TimesWithOffsetsAndFractions) {
    // The valid texts all name the same instant: 11:30:05+02:00 and 04:00:05-05:30 are both
    // 09:30:05 UTC. The rewritten form drops the fraction and keeps the offset, except that +00:00
    // becomes Z. Refused are a space in place of the T, a day that does not exist, a missing zone
    // and a dot without digits.
    struct Case {
        const char* text;
        const char* rewritten;  // nullptr: not a time
        int64_t unix;
    } cases[] = {
        {"2026-04-11T09:30:05Z", "2026-04-11T09:30:05Z", 1775899805},
        {"2026-04-11T11:30:05+02:00", "2026-04-11T11:30:05+02:00", 1775899805},
        {"2026-04-11T09:30:05.123456789Z", "2026-04-11T09:30:05Z", 1775899805},
        {"2026-04-11T04:00:05.5-05:30", "2026-04-11T04:00:05-05:30", 1775899805},
        {"2026-04-11T09:30:05+00:00", "2026-04-11T09:30:05Z", 1775899805},
        {"2026-04-11 09:30:05", nullptr, 0},
        {"2026-02-30T00:00:00Z", nullptr, 0},
        {"2026-04-11T09:30:05", nullptr, 0},
        {"2026-04-11T09:30:05.Z", nullptr, 0},
        {"yesterday", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto parsed = ParseRFC3339(c.text);
        if (!c.rewritten) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->rewritten, c.rewritten);
        EXPECT_EQ(parsed->unixSeconds, c.unix) << c.text;
    }
    // A stored value that cannot be read is treated like a reminder never acknowledged, and the
    // bad text is not passed on in the reply.
    exec("INSERT INTO settings (key, value) VALUES ('reminder.last.backup_verify', 'not a time')");
    json item = getJSON("/api/reminders")[1];
    EXPECT_EQ(item["severity"], "critical");
    EXPECT_FALSE(item.contains("last_run"));
}

TEST_F(RemindersTest, Acknowledgement) {
    Response ok = post("/api/reminders/ack", R"({"key":"reminder.last.backup_verify"})");
    ASSERT_EQ(ok.status, 200);
    json reply = parse(ok);
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["key"], "reminder.last.backup_verify");
    // The time in the reply must be the very text that was stored, not a second reading of the
    // clock.
    EXPECT_EQ(queryText("SELECT value FROM settings WHERE key = 'reminder.last.backup_verify'"),
              reply["last_run"].get<std::string>());
    json item = getJSON("/api/reminders")[1];
    EXPECT_EQ(item["severity"], "info");
    EXPECT_EQ(item["last_run"], reply["last_run"]);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'reminder_ack' AND object_type = 'reminder' "
                       "AND details = 'reminder.last.backup_verify'"),
              1);

    // Broken JSON gets the same answer as a missing key. A key has to match in full and in case.
    struct Case {
        const char* body;
        const char* reply;
    } refusals[] = {
        {"{}", "key required\n"},
        {"[", "key required\n"},
        {R"({"key":"key_rotation"})", "unknown reminder key\n"},
        {R"({"key":"reminder.last.KEY_ROTATION"})", "unknown reminder key\n"},
    };
    for (const auto& c : refusals) {
        Response r = post("/api/reminders/ack", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // Still the one row from the accepted call above; the refusals add none.
    EXPECT_EQ(auditRows("reminder_ack"), 1);
}

class IncidentTest : public PrivacyRoutesTest {
protected:
    std::string queuePath() const { return dir.file("ai_incidents.jsonl"); }
    // Parses each line by itself, so a torn or mixed line throws and fails the test. If the file
    // does not exist, the list is empty.
    std::vector<json> queue() const {
        std::vector<json> out;
        std::ifstream in(queuePath());
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
};

TEST_F(IncidentTest, AnUrgentReportIsQueuedWithEveryKey) {
    Response r = post("/api/ai/incident",
                      R"({"feature":"face_scan","severity":"P0","description":"wrong <person>","media_hash":"abc"})");
    ASSERT_EQ(r.status, 200);
    json reply = parse(r);
    EXPECT_EQ(reply["status"], "received");
    EXPECT_EQ(reply["severity"], "P0");
    EXPECT_EQ(reply["urgent"], true);
    EXPECT_TRUE(reply["contact_email"].is_string());
    EXPECT_EQ(reply["sla"], "24h response, 15d mandatory reporting (EU AI Act Art. 73)");
    EXPECT_EQ(keyOrder(r), (std::vector<std::string>{"status", "severity", "urgent", "contact_email", "sla"}));

    std::ifstream in(queuePath());
    std::string line;
    std::getline(in, line);
    // Compares only the start of the line, up to the timestamp, whose value changes. Fields
    // missing from the report are written as empty strings, so each line has the same keys.
    EXPECT_EQ(line.rfind("{\"actual\":\"\",\"contact\":\"\",\"description\":\"wrong \\u003cperson\\u003e\","
                         "\"expected\":\"\",\"feature\":\"face_scan\",\"media_hash\":\"abc\",\"severity\":\"P0\","
                         "\"ts\":\"",
                         0),
              0u)
        << line;
    // 20 characters is the length of a time such as 2026-04-11T09:30:05Z.
    EXPECT_EQ(json::parse(line)["ts"].get<std::string>().size(), 20u);
    struct stat st {};
    ASSERT_EQ(::stat(queuePath().c_str(), &st), 0);
    // The mask drops the file type bits. Reports may describe persons, and the file is readable
    // and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'ai_incident' AND object_type = 'ai' "
                       "AND details = 'feature=face_scan severity=P0'"),
              1);
}

TEST_F(IncidentTest, SeverityOutsideTheFourBecomesP2) {
    for (const char* severity : {"p1", "P4", ""}) {
        json reply = parse(post("/api/ai/incident",
                                std::string(R"({"feature":"tags","description":"d","severity":")") + severity + "\"}"));
        // The whole reply is compared, so a P2 report must not carry the urgent, contact or sla
        // keys.
        EXPECT_EQ(reply, json({{"severity", "P2"}, {"status", "received"}})) << severity;
    }
    json p1 = parse(post("/api/ai/incident", R"({"feature":"tags","description":"d","severity":"P1"})"));
    EXPECT_EQ(p1["urgent"], true);
    auto lines = queue();
    // Three reports lowered to P2 and the one with P1; a severity outside the range does not cost
    // the report its place in the queue.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["severity"], "P2");
}

TEST_F(IncidentTest, ClientErrors) {
    struct Case {
        const char* body;
        const char* reply;
    } cases[] = {
        {"not json", "invalid json\n"},
        {R"({"feature":1,"description":"d"})", "invalid json\n"},
        {R"({"feature":"f"})", "feature and description required\n"},
        {R"({"description":"d"})", "feature and description required\n"},
    };
    for (const auto& c : cases) {
        Response r = post("/api/ai/incident", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(auditRows("ai_incident"), 0);
}

TEST_F(IncidentTest, ParallelReportsAppendWholeLines) {
    std::vector<std::thread> reporters;
    for (int i = 0; i < 50; ++i) {
        reporters.emplace_back([this, i] {
            auto r = http::test::request(
                server->port(), "POST", "/api/ai/incident", {"Content-Type: application/json"},
                "{\"feature\":\"f" + std::to_string(i) + "\",\"description\":\"" + std::string(2000, 'x') + "\"}");
            EXPECT_TRUE(r && r->status == 200);
        });
    }
    // All replies must be in before the file is read, or lines could still be missing.
    for (auto& t : reporters) t.join();
    auto lines = queue();
    ASSERT_EQ(lines.size(), 50u);
    std::set<std::string> features;
    for (const auto& l : lines) features.insert(l["feature"].get<std::string>());
    // f0 to f49 each appear once: 50 lines with 50 different features leave no room for a lost or
    // doubled report.
    EXPECT_EQ(features.size(), 50u);
    EXPECT_EQ(auditRows("ai_incident"), 50);
}

TEST_F(IncidentTest, AQueueThatCannotBeWrittenGivesThePartialReply) {
    // A directory in place of the file makes opening it for writing fail even for root, whom file
    // permissions would not stop. The reply is still 200, since the audit row was written.
    std::filesystem::create_directory(queuePath());
    Response r = post("/api/ai/incident", R"({"feature":"f","description":"d"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"partial\",\"warning\":\"audit recorded but incident queue file not writable\"}\n");
    EXPECT_EQ(auditRows("ai_incident"), 1);
}

}  // namespace
}  // namespace mavlet::api::test
