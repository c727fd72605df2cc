/*
 * Gives each test its own server and the helpers to talk to it. SetUp() opens and migrates a
 * database, builds the handler and the token store, puts the token check in front of the routes
 * that serves() picks from the route table, and then starts listening. call() sends a request
 * through that whole stack, while setting(), putSetting() and exec() go past it to the database.
 * The steps of SetUp() build on each other, and a failed ASSERT leaves the later members null.
 */
#include "api/api_server.h"

#include <set>

#include "api/core/admin.h"
#include "api/core/health.h"
#include "api/core/progress.h"
#include "api/core/second_factor.h"
#include "api/core/settings.h"
#include "api/core/system_handlers.h"
#include "app/routes.h"
#include "db/writer.h"

namespace mavlet::api::test {

bool ApiServerTest::serves(const app::RouteSpec& spec) const {
    // The handlers of src/api/core that the core routes bind.
    static const std::set<Route> core = {
        SetPassword,
        Login,
        AuthStatus,
        Setup2FA,
        Confirm2FA,
        Verify2FA,
        Disable2FA,
        RegisterWebAuthnBegin,
        RegisterWebAuthnFinish,
        AuthenticateWebAuthnBegin,
        AuthenticateWebAuthnFinish,
        DisableWebAuthn,
        GetAllSettings,
        GetSetting,
        SetSetting,
        SetBatchSettings,
        GetConfig,
        UpdateConfig,
        GetTasksProgress,
        MigratePaths,
        GetHealth,
        CheckFileIntegrity,
        ExchangeToken,
        ShowToken,
        RotateToken,
    };
    // Matched by handler function and not by path, so a route keeps being served here when its
    // path in the table changes.
    return core.count(spec.fn) > 0;
}

void ApiServerTest::SetUp() {
    auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = *opened;
    Status migrated = db::Migrate(*db);
    ASSERT_TRUE(migrated.ok()) << migrated.error().message;

    cfg = std::make_shared<config::Config>();
    cfg->DataDir = dir.path();
    cfg->AppDir = dir.path();
    cfg->ConfigPath = dir.file("config.json");
    handler = New(db, cfg, taskRuns.tasks, taskRuns.runs, {});
    auto store = TokenStore::New(db);
    ASSERT_TRUE(store.ok()) << store.error().message;
    tokens = *store;

    handler->tokens = tokens;
    router = std::make_shared<http::Router>();
    router->use(AuthMiddlewareWithStore(tokens));
    for (const auto& route : app::routeTable()) {
        if (!serves(route)) continue;
        // A route for which no bound handler comes back is not registered, and its path falls to
        // the catch-all below.
        if (auto bound = app::boundRoute(route, handler)) {
            router->allowBody(app::bodyLimit(route)).handle(route.method, route.path, std::move(*bound));
        }
    }
    addRoutes(*router);
    // Every other path stands for a route that the token check let through.
    router->any("/*", [](http::Request&, http::ResponseWriter& w) { w.writeText(200, "text/plain", "reached"); });

    server = std::make_unique<http::test::TestServer>(router->handler());
    // The port is known only once the server exists, so it is filled in last, in the same config
    // object the handler was given.
    cfg->Port = server->port();
}

void ApiServerTest::TearDown() {
    // The server goes first because its handlers use the database. Both checks cover a SetUp()
    // that stopped early.
    if (server) server->shutdown(std::chrono::milliseconds(0));
    if (db) db->Close();
}

Response ApiServerTest::call(const std::string& method, const std::string& target, const std::string& body,
                             std::vector<std::string> headers, bool withToken) {
    if (withToken) headers.push_back("Authorization: Bearer " + tokens->Get());
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto r = http::test::request(port(), method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no response";
    // Without a response the test is marked as failed but goes on with an empty Response.
    return r.value_or(Response{});
}

nlohmann::json ApiServerTest::parse(const Response& r) {
    // The `false` turns exceptions off: bad input yields a discarded value, which the next check
    // reports together with the body.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    return j;
}

std::optional<std::string> ApiServerTest::setting(const std::string& key) {
    auto v = db->QueryText("SELECT value FROM settings WHERE key = ?", key);
    EXPECT_TRUE(v.ok());
    // A failed query also ends as nullopt, but has been recorded as a test failure by then.
    return v.ok() ? *v : std::nullopt;
}

void ApiServerTest::putSetting(const std::string& key, const std::string& value) {
    auto r = db->Writer().Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

void ApiServerTest::exec(const std::string& sql) {
    Status st = db->ExecScript(sql);
    // ASSERT_TRUE leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(st.ok()) << st.error().message;
}

}  // namespace mavlet::api::test
