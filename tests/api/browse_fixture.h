// A real HTTP server on a loopback port serving the media listing, tag and
// mark routes as the route table binds them, over a migrated database in a
// fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/handler.h"
#include "db/db.h"
#include "http/http_client.h"
#include "http/router.h"
#include "http/test_server.h"
#include "support/testsupport.h"

namespace mavlet::api::test {

using Response = http::test::Response;
using nlohmann::json;
using nlohmann::ordered_json;

class BrowseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Response call(const std::string& method, const std::string& target, const std::string& body = "");
    Response get(const std::string& target) { return call("GET", target); }
    // The body of a POST without a body.
    std::string post(const std::string& target) { return call("POST", target).body; }
    // The reply parsed as JSON (a failed expectation when it is not JSON).
    static json parse(const Response& r);
    json getJSON(const std::string& target);

    void exec(const std::string& sql);
    int64_t queryInt(const std::string& sql);
    std::optional<std::string> queryText(const std::string& sql);
    // The first column of every row, as text.
    std::vector<std::string> queryTexts(const std::string& sql);

    // A live media row with a unique chiffre; returns its id.
    int64_t addMedia(const std::string& title, const std::string& dateCreated = "2024-01-01T00:00:00Z",
                     const std::string& originalName = "");
    int64_t addTag(const std::string& name, const std::string& color = "#112233");

    mavlet::test::TempDir dir;
    db::DB db;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<http::Router> router;  // outlives the server that serves through it
    std::unique_ptr<http::test::TestServer> server;

private:
    int chiffres_ = 0;
};

}  // namespace mavlet::api::test
