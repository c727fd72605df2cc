#include <gtest/gtest.h>

#include "api/routes_fixture.h"
#include "app/routes.h"
#include "applog/applog.h"
#include "netaudit/netaudit.h"
#include "support/server_process.h"
#include "support/standin.h"

namespace mavlet::api::test {
namespace {

// One address serves both the requests and the searches for it, so a hit in a file or in the log
// text comes from submitted feedback.
constexpr const char* kEmail = "erika.feedback@example.org";

class FeedbackTest : public RoutesTest {
protected:
    void SetUp() override {
        netaudit::Reset();
        RoutesTest::SetUp();
        // The log goes into the folder of the test, beside the database, where the email test
        // later looks for mavlet.log.
        applog::Init(dir.path(), false);
    }
    void TearDown() override {
        applog::Init("", false);
        RoutesTest::TearDown();
        netaudit::Reset();
    }

    Response submit(const std::string& endpoint, const json& body) {
        // The address is set in the configuration before each call, so one test can go through
        // several endpoints without starting the server again.
        cfg->FeedbackURL = endpoint;
        return call("POST", "/api/feedback", body.dump());
    }
    std::vector<std::string> feedbackDetails() {
        return queryTexts("SELECT details FROM audit_log WHERE action = 'feedback_submitted' ORDER BY id");
    }
};

// The details differ by outcome: delivered feedback leaves just type and title in the audit log,
// while undelivered feedback also keeps the description and the reason in brackets, as in "[bug]
// t: d (proxy_error_502)".
struct RelayCase {
    int endpointStatus;  // 0: nothing listens
    const char* reply;
    const char* details;
};

TEST_F(FeedbackTest, RelaysOrKeepsTheFeedbackAndRecordsEachAttempt) {
    const RelayCase cases[] = {
        {200, "submitted", "[bug] t"},
        {502, "stored_locally", "[bug] t: d (proxy_error_502)"},
        {0, "stored_locally", "[bug] t: d (offline)"},
    };
    for (const auto& c : cases) {
        // Both records are cleared per case, so the counts of one below mean this attempt alone.
        exec("DELETE FROM audit_log");
        netaudit::Reset();
        std::unique_ptr<mavlet::test::StandInServer> endpoint;
        std::string url = "http://127.0.0.1:" + std::to_string(mavlet::test::freePort()) + "/feedback";
        if (c.endpointStatus) {
            endpoint = std::make_unique<mavlet::test::StandInServer>(
                "tests/api/maintenance/feedback_server.py",
                std::vector<std::string>{"--status", std::to_string(c.endpointStatus)});
            url = endpoint->url() + "/feedback";
        }
        Response r = submit(url, {{"type", "bug"}, {"title", "t"}, {"description", "d"}, {"email", kEmail}});
        // The sender gets 200 in all three cases; only the status field tells whether the feedback
        // was passed on.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, std::string("{\"status\":\"") + c.reply + "\"}\n");
        EXPECT_EQ(feedbackDetails(), std::vector<std::string>{c.details});
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE object_type = 'feedback' AND hash IS NULL"), 1)
            << "a plain insert, chained later";

        const auto entries = netaudit::Entries();
        ASSERT_EQ(entries.size(), 1u) << c.endpointStatus;
        EXPECT_EQ(entries[0].Purpose, "feedback");
        EXPECT_EQ(entries[0].Method, "POST");
        // An attempt that reached nobody is recorded too, with status 0, which is why 0 can serve
        // both as the marker in the table and as the expected value.
        EXPECT_EQ(entries[0].StatusCode, c.endpointStatus);
        if (endpoint) {
            EXPECT_EQ(endpoint->requests().size(), 1u);
        }
    }
}

TEST_F(FeedbackTest, SendsThePayloadWithTheSystemAndANormalisedType) {
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('AAAA1', 'a.mp4', 'video', 'a.mp4'),"
        " ('AAAA2', 'b.mp4', 'video', 'b.mp4')");
    // The trashed item must not be counted: three rows exist, but the payload says "media":2.
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, deleted_at) VALUES "
        "('AAAA3', 'c.mp4', 'video', 'c.mp4', '2026-01-01T00:00:00Z')");
    mavlet::test::StandInServer endpoint("tests/api/maintenance/feedback_server.py", {});
    // The type "question" is not passed on but sent as "feedback", and the missing description is
    // sent as an empty string.
    Response r = submit(endpoint.url() + "/in", {{"type", "question"}, {"title", "x"}, {"email", kEmail}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r)["status"], "submitted");

    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/in");
    EXPECT_EQ(requests[0]["content_type"], "application/json");
    const std::string body = requests[0]["body"];
    // Compares the raw text, so the field order and the absence of further fields are fixed as
    // well.
    EXPECT_EQ(body, std::string("{\"type\":\"feedback\",\"title\":\"x\",\"description\":\"\",\"email\":\"") + kEmail +
                        "\",\"system\":{\"os\":\"linux\",\"arch\":\"amd64\",\"version\":\"2605.4\",\"media\":2}}");
    EXPECT_EQ(feedbackDetails(), std::vector<std::string>{"[feedback] x"});
}

TEST_F(FeedbackTest, TheEmailAddressIsStoredAndLoggedNowhere) {
    ::testing::internal::CaptureStderr();
    // A closed port forces the path that stores the description locally, where the address could
    // most easily slip in with it.
    const int closed = mavlet::test::freePort();
    submit("http://127.0.0.1:" + std::to_string(closed) + "/f",
           {{"type", "feature"}, {"title", "wish"}, {"description", "more"}, {"email", kEmail}});
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(feedbackDetails(), std::vector<std::string>{"[feature] wish: more (offline)"});
    // Closing the database first lets SQLite bring its files to their final state. The -wal and
    // -shm files are often gone after that, so the loop passes over missing ones.
    db->Close();
    db.reset();
    for (const char* file : {"mavlet.db", "mavlet.db-wal", "mavlet.db-shm", "mavlet.log"}) {
        if (!mavlet::test::exists(dir.file(file))) continue;
        EXPECT_EQ(mavlet::test::readFile(dir.file(file)).find(kEmail), std::string::npos) << file;
    }
    EXPECT_EQ(stderrText.find(kEmail), std::string::npos);
}

TEST_F(FeedbackTest, PersonalDataGoesOnlyEncryptedOrToThisMachine) {
    // Plain http to a host other than this machine is not even tried. The reply and the reason
    // look like the offline case above, but there the attempt left an entry with status 0, and
    // here there is none. The two blanks in the stored text surround the empty description.
    Response r = submit("http://feedback.example.invalid/f", {{"title", "t"}, {"email", kEmail}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse(r)["status"], "stored_locally");
    EXPECT_EQ(feedbackDetails(), std::vector<std::string>{"[feedback] t:  (offline)"});
    EXPECT_TRUE(netaudit::Entries().empty()) << "nothing was sent";
}

TEST_F(FeedbackTest, ABodyWithoutATitleIsRefused) {
    // The last body has a valid title, yet a number as email refuses the whole request with the
    // same message.
    const char* bodies[] = {
        "", "not json", "[]", "{}", "{\"title\":\"\"}", "{\"title\":5}", "{\"title\":\"t\",\"email\":1}"};
    for (const char* body : bodies) {
        Response r = call("POST", "/api/feedback", body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "title required\n") << body;
    }
    EXPECT_TRUE(feedbackDetails().empty());
    EXPECT_TRUE(netaudit::Entries().empty());
}

}  // namespace
}  // namespace mavlet::api::test
