#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "netaudit/netaudit.h"
#include "platform/http_client.h"
#include "support/server_process.h"
#include "support/standin.h"
#include "support/wait.h"

namespace mavlet::platform {
namespace {

using netaudit::Entries;

class SendHttpTest : public ::testing::Test {
protected:
    void SetUp() override { netaudit::Reset(); }
    void TearDown() override { netaudit::Reset(); }

    Result<HttpReply> send(const std::string& path, const std::string& method = "GET", const std::string& body = "") {
        HttpRequest req;
        req.method = method;
        req.url = web.url() + path;
        req.body = body;
        return SendHttp(purpose::UpdateCheck, req);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(web.port()); }

    test::StandInServer web{"tests/netaudit/web_server.py", {}};
};

TEST_F(SendHttpTest, EachExchangeIsOneEntryWithItsStatus) {
    auto ok = send("/status/200");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "status 200");
    auto missing = send("/status/404", "POST", "{}");
    ASSERT_TRUE(missing.ok()) << "an error status is a reply";
    EXPECT_EQ(missing->status, 404);

    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Method, "GET");
    EXPECT_EQ(entries[0].URL, web.url() + "/status/200");
    EXPECT_EQ(entries[0].Host, host());
    EXPECT_EQ(entries[0].Purpose, "update-check");
    EXPECT_EQ(entries[0].StatusCode, 200);
    EXPECT_EQ(entries[1].Method, "POST");
    EXPECT_EQ(entries[1].StatusCode, 404);
}

TEST_F(SendHttpTest, AFollowedRedirectIsTwoEntries) {
    auto reply = send("/redirect/302?to=/status/200");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "status 200");
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].StatusCode, 302);
    EXPECT_EQ(entries[0].URL, web.url() + "/redirect/302?to=/status/200");
    EXPECT_EQ(entries[1].StatusCode, 200);
    EXPECT_EQ(entries[1].URL, web.url() + "/status/200");
}

TEST_F(SendHttpTest, RedirectsChangeTheMethodTheWayBrowsersDo) {
    struct Case {
        int status;
        const char* method;
        const char* then;
        bool keepsBody;
    } cases[] = {
        {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
        {303, "PUT", "GET", false},  {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
        {302, "PUT", "PUT", true},
    };
    for (const auto& c : cases) {
        const size_t before = web.requests().size();
        auto reply = send("/redirect/" + std::to_string(c.status) + "?to=/status/201", c.method, "payload");
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        EXPECT_EQ(reply->status, 201);
        auto seen = web.requests();
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen.back()["method"], c.then) << c.status << " " << c.method;
        EXPECT_EQ(seen.back()["body"], c.keepsBody ? "payload" : "") << c.status << " " << c.method;
    }
}

TEST_F(SendHttpTest, RedirectLimitsAndSchemes) {
    auto loop = send("/loop");
    ASSERT_FALSE(loop.ok());
    EXPECT_NE(loop.error().message.find("stopped after 10 redirects"), std::string::npos) << loop.error().message;
    EXPECT_EQ(Entries().size(), 11u) << "the first request and ten followed hops";

    netaudit::Reset();
    auto ftp = send("/redirect/302?to=ftp://127.0.0.1/file");
    ASSERT_FALSE(ftp.ok());
    EXPECT_EQ(Entries().size(), 1u) << "nothing sent to another scheme";

    HttpRequest req;
    req.url = web.url() + "/redirect/302?to=/status/200";
    req.maxRedirects = 0;
    auto unfollowed = SendHttp(purpose::UpdateCheck, req);
    ASSERT_TRUE(unfollowed.ok());
    EXPECT_EQ(unfollowed->status, 302);
    EXPECT_EQ(unfollowed->header("Location"), "/status/200");
}

TEST_F(SendHttpTest, CredentialsStayWithTheirHost) {
    HttpRequest req;
    req.url = web.url() + "/redirect/302?to=http://localhost:" + std::to_string(web.port()) + "/status/200";
    req.headers = {{"Authorization", "Bearer abc"}, {"X-Other", "kept"}};
    auto reply = SendHttp(purpose::Feedback, req);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    auto seen = web.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer abc");
    EXPECT_FALSE(seen[1]["headers"].contains("authorization"));
    EXPECT_EQ(seen[1]["headers"]["x-other"], "kept");
    EXPECT_EQ(Entries()[1].Host, "localhost:" + std::to_string(web.port()));
}

TEST_F(SendHttpTest, ARefusedConnectionIsRecordedWithStatusZero) {
    HttpRequest req;
    req.url = "http://user:pw@127.0.0.1:" + std::to_string(test::freePort()) + "/x";
    auto reply = SendHttp(purpose::UpdateDownload, req);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message.find("pw"), std::string::npos) << reply.error().message;
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].StatusCode, 0);
    EXPECT_EQ(entries[0].Purpose, "update-download");
    EXPECT_EQ(entries[0].URL.find("pw"), std::string::npos);
}

TEST_F(SendHttpTest, ASlowBodyIsRecordedWhenItsHeadersArrive) {
    std::atomic<bool> done{false};
    Result<HttpReply> slow = Error("not run");
    std::thread fetch([&] {
        slow = send("/slow");
        done = true;
    });
    const bool seen = mavlet::test::waitUntil(
        [&] {
            for (const auto& e : Entries()) {
                if (e.URL == web.url() + "/slow" && e.StatusCode == 200) return true;
            }
            return false;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(seen);
    EXPECT_FALSE(done.load()) << "the body was still held back";
    ASSERT_TRUE(send("/release").ok());
    fetch.join();
    ASSERT_TRUE(slow.ok()) << slow.error().message;
    EXPECT_EQ(slow->body, "finally");
}

TEST_F(SendHttpTest, ABodySinkTakesTheBodyAndMayCancel) {
    HttpRequest req;
    req.url = web.url() + "/big/300000";
    std::string received;
    int headStatus = 0;
    req.onHead = [&](const HttpReply& head) {
        headStatus = head.status;
        return true;
    };
    req.bodySink = [&](std::string_view chunk) {
        received.append(chunk);
        return true;
    };
    auto reply = SendHttp(purpose::ModelDownload, req);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(headStatus, 200);
    EXPECT_EQ(reply->header("content-length"), "300000");
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(received.size(), 300000u);

    req.bodySink = [](std::string_view) { return false; };
    auto cancelled = SendHttp(purpose::ModelDownload, req);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_NE(cancelled.error().message.find("cancelled"), std::string::npos);
    EXPECT_EQ(Entries().back().StatusCode, 200) << "recorded at its headers all the same";
}

TEST_F(SendHttpTest, ARequestWithoutPurposeIsNotSent) {
    HttpRequest req;
    req.url = web.url() + "/status/200";
    auto reply = SendHttp(Purpose{"", std::chrono::milliseconds(1000)}, req);
    EXPECT_FALSE(reply.ok());
    EXPECT_TRUE(web.requests().empty());
    EXPECT_TRUE(Entries().empty());
}

TEST_F(SendHttpTest, TheRecordHoldsTheNewestHundredRequests) {
    for (int i = 1; i <= 101; ++i) ASSERT_TRUE(send("/status/200?n=" + std::to_string(i)).ok());
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front().URL, web.url() + "/status/200?n=2");
    EXPECT_EQ(entries.back().URL, web.url() + "/status/200?n=101");
}

TEST_F(SendHttpTest, ACancelOrAStallEndsABodyThatNeverComes) {
    using namespace std::chrono_literals;
    std::atomic<bool> cancel{false};
    HttpRequest req;
    req.url = web.url() + "/slow";
    req.cancel = &cancel;
    // The cancel comes once the head is in and the body is held back.
    std::thread canceller([&] {
        EXPECT_TRUE(mavlet::test::waitUntil([&] { return !Entries().empty(); }, 10s)) << "the head never came";
        cancel = true;
    });
    const auto began = std::chrono::steady_clock::now();
    auto cancelled = SendHttp(purpose::ModelDownload, req);
    canceller.join();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().message, "Get \"" + web.url() + "/slow\": cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

    HttpRequest stalled;
    stalled.url = web.url() + "/slow";
    stalled.stallTimeout = 1s;
    auto reply = SendHttp(purpose::ModelDownload, stalled);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, "Get \"" + web.url() + "/slow\": no data received for 1 s");
    ASSERT_EQ(Entries().size(), 2u);
    EXPECT_EQ(Entries()[1].StatusCode, 200) << "the reply's head had come";
}

}  // namespace
}  // namespace mavlet::platform
