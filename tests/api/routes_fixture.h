// A real HTTP server on a loopback port serving every route of the table that
// the handler can serve, as the route table binds them, over a migrated
// database in a fresh folder. Each test kit adds what its routes need and its
// own row makers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/core/handler.h"
#include "app/routes.h"
#include "config/config.h"
#include "db/db.h"
#include "http/http_client.h"
#include "http/router.h"
#include "http/test_server.h"
#include "support/task_runs.h"
#include "support/testsupport.h"

namespace mavlet::api::test {

using Response = http::test::Response;
using nlohmann::json;
using nlohmann::ordered_json;

class RoutesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets on `handler` what the routes under test need beyond it (an AI or
    // face-scan handler, inference addresses); the rows whose object stays
    // absent are not served.
    virtual void attach() {}
    // The route of `spec` as the server runs it; a test may wrap it.
    virtual http::Handler served(const app::RouteSpec&, http::Handler bound) { return bound; }
    // Adjusts the configuration (its DB tuning included) before the database
    // opens in its data directory (by default the test folder itself).
    virtual void configure(config::Config&) {}

    // One request on a fresh connection; a body without headers is sent as JSON.
    Response call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::string> headers = {});
    Response get(const std::string& target) { return call("GET", target); }
    // The reply parsed as JSON (a failed expectation when it is not JSON).
    static json parse(const Response& r);
    // GET expecting 200 and JSON.
    json getJSON(const std::string& target);
    // The keys of the reply's object (or of the object at `pointer` inside
    // it, e.g. "/counts"), in the order the reply lists them.
    static std::vector<std::string> keyOrder(const Response& r, const std::string& pointer = "");

    void exec(const std::string& sql);
    int64_t queryInt(const std::string& sql);
    std::optional<std::string> queryText(const std::string& sql);
    // The first column of every row, as text.
    std::vector<std::string> queryTexts(const std::string& sql);

    int64_t addTag(const std::string& name, std::optional<std::string> color = "#112233",
                   std::optional<int64_t> group = std::nullopt);
    int64_t addPerson(const std::string& name, bool autoDetected = false);

    mavlet::test::TempDir dir;
    mavlet::test::TaskRuns taskRuns;
    db::DB db;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<http::Router> router;  // outlives the server that serves through it
    std::unique_ptr<http::test::TestServer> server;
};

}  // namespace mavlet::api::test
