/*
 * Checks GET /api/network-log against the HTTP exchanges that netaudit records. The record
 * outlives a single test, so the fixture clears it on both sides of the route setup. One test
 * reads the reply while nothing is recorded, the other sends a request to a local web server and
 * compares the entries that come back.
 */
#include <gtest/gtest.h>

#include "api/routes_fixture.h"
#include "app/routes.h"
#include "netaudit/netaudit.h"
#include "platform/http_client.h"
#include "support/standin.h"

namespace mavlet::api::test {
namespace {

constexpr const char* kInfo =
    "All outgoing HTTP requests made by this Mavlet instance since startup. No hidden connections.";

class NetworkLogRouteTest : public RoutesTest {
protected:
    void SetUp() override {
        // Cleared before the routes start and again after they stop, so entries of one test cannot
        // turn up in the next.
        netaudit::Reset();
        RoutesTest::SetUp();
    }
    void TearDown() override {
        RoutesTest::TearDown();
        netaudit::Reset();
    }
};

TEST_F(NetworkLogRouteTest, EmptyBeforeAnyRequest) {
    Response r = get("/api/network-log");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("{\"entries\":[],\"info\":\"") + kInfo + "\"}\n");
}

TEST_F(NetworkLogRouteTest, ListsEachExchangeOldestFirstWithItsFields) {
    mavlet::test::StandInServer web("tests/netaudit/web_server.py", {});
    platform::HttpRequest req;
    // One SendHttp call makes two exchanges: the 302 and then the 404 it leads to. Hence two
    // entries, with the 302 at index 0.
    req.url = web.url() + "/redirect/302?to=/status/404";
    ASSERT_TRUE(platform::SendHttp(platform::purpose::UpdateCheck, req).ok());

    json reply = getJSON("/api/network-log");
    ASSERT_EQ(reply["entries"].size(), 2u);
    const json& first = reply["entries"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "method", "purpose", "status_code", "timestamp", "url"}))
        << "parsed keys are sorted; the order on the wire is checked below";
    EXPECT_EQ(first["status_code"], 302);
    EXPECT_EQ(reply["entries"][1]["status_code"], 404);
    EXPECT_EQ(reply["entries"][1]["purpose"], "update-check");
    EXPECT_EQ(reply["info"], kInfo);
    Response raw = get("/api/network-log");
    EXPECT_LT(raw.body.find("\"timestamp\""), raw.body.find("\"method\""));
    EXPECT_LT(raw.body.find("\"purpose\""), raw.body.find("\"status_code\""));
}

}  // namespace
}  // namespace mavlet::api::test
