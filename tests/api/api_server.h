// A real HTTP server on a loopback port serving the core API routes the way
// the route table binds them, behind the token check, over a migrated
// database in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/core/auth.h"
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

class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Whether the server serves the table's route: by default the core API
    // routes (token, password, second factors, settings, configuration, task
    // progress, path migration, health).
    virtual bool serves(const app::RouteSpec& spec) const;
    // Extra routes of a test, registered before the catch-all.
    virtual void addRoutes(http::Router&) {}

    // One request on a fresh connection; `withToken` adds the Bearer header.
    Response call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::string> headers = {}, bool withToken = true);
    Response get(const std::string& target) { return call("GET", target); }
    Response post(const std::string& target, const std::string& body = "") { return call("POST", target, body); }

    static nlohmann::json parse(const Response& r);

    std::optional<std::string> setting(const std::string& key);
    void putSetting(const std::string& key, const std::string& value);
    void exec(const std::string& sql);

    int port() const { return server->port(); }

    mavlet::test::TempDir dir;
    mavlet::test::TaskRuns taskRuns;
    db::DB db;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<TokenStore> tokens;
    std::shared_ptr<http::Router> router;
    std::unique_ptr<http::test::TestServer> server;
};

}  // namespace mavlet::api::test
