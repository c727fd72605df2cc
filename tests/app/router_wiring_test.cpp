/*
 * Compares the router the application builds with its static route table and checks what each
 * route answers when the object behind it is present or absent. The fixture opens and migrates a
 * database in a temporary folder, then offers two sets of dependencies: bare ones, where the
 * optional objects are unset, and full ones. Routes travel as "METHOD path" strings, so the table,
 * the live router and the placeholder list must spell them alike to match. The last two tests also
 * send requests through a real server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "../http/http_client.h"
#include "../http/test_server.h"
#include "ai/models.h"
#include "api/ai/ai.h"
#include "api/ai/face_scan.h"
#include "app/bootstrap.h"
#include "app/routes.h"
#include "platform/credentials.h"
#include "support/testsupport.h"

using namespace mavlet;

namespace {

// A request target for the route's path: every parameter and the rest-of-path
// "*" become "1".
std::string targetOf(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '{') {
            out += "1";
            i = path.find('}', i) + 1;
        } else if (path[i] == '*') {
            out += "1";
            ++i;
        } else {
            out += path[i++];
        }
    }
    return out;
}

std::set<std::string> tableRoutes() {
    std::set<std::string> out;
    // The set folds a repeated row into one, so double registration is looked for on the router's
    // side instead.
    for (const auto& spec : app::routeTable()) out.insert(std::string(spec.method) + " " + spec.path);
    return out;
}

// A migrated database and a token store in a fresh folder; deps() holds no
// services beyond them.
class RouterWiring : public ::testing::Test {
protected:
    void SetUp() override {
        cfg->DataDir = dir.path();
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests use the
        // database and tokens without checking them again.
        auto opened = db::OpenTuned(dir.path(), {});
        ASSERT_TRUE(opened.ok());
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
        auto store = api::TokenStore::New(database);
        ASSERT_TRUE(store.ok());
        tokens = *store;
    }

    app::RouterDeps deps() {
        app::RouterDeps made{database, cfg, 2, tokens, {}};
        // These are plain pointers into the fixture's runtime, so whatever is built from the deps
        // must not be used after the fixture is gone.
        made.services.runs = &runtime.runs;
        made.services.tasks = &runtime.tasks;
        made.services.process = &runtime.process;
        return made;
    }
    // The deps of a normal server: every object a route needs.
    app::RouterDeps fullDeps() {
        app::RouterDeps d = deps();
        auto models = std::make_shared<ai::ModelManager>(database, cfg, ai::Catalogue{});
        d.services.ai = std::make_shared<api::AIHandler>(runtime.tasks, runtime.runs, database, cfg, nullptr, models);
        d.services.faceScan = std::make_shared<api::FaceScanHandler>(nullptr, database);
        d.updater = updater::Updater::NewWithURL(runtime.runs, {});
        d.keys = std::make_shared<crypto::KeyManager>(
            database,
            crypto::KeyManagerOptions{.dataDir = dir.path(),
                                      .credentials = platform::NewCredentialStore({.baseDir = dir.file("keys")})});
        return d;
    }
    bool uiEmbedded() {
        for (const auto& route : app::placeholderRoutes(*api::New(database, cfg, runtime.tasks, runtime.runs, {}))) {
            if (route == "GET /*") return false;
        }
        return true;
    }
    http::test::Response call(int port, const std::string& method, const std::string& target) {
        auto r = http::test::request(port, method, target, {"Authorization: Bearer " + tokens->Get()});
        EXPECT_TRUE(r.has_value()) << method << " " << target;
        // A request without a reply is recorded as a failure but yields an empty Response, so a
        // loop over many routes goes on to the next one.
        return r.value_or(http::test::Response{});
    }

    // Members are destroyed in reverse order: the fixture lets go of the token store and database
    // before the runtime and the folder.
    test::TempDir dir;
    app::Runtime runtime;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    db::DB database;
    std::shared_ptr<api::TokenStore> tokens;
};

}  // namespace

TEST_F(RouterWiring, TheLiveRouterHoldsExactlyTheRouteTable) {
    auto router = app::setupRouter(deps());
    std::set<std::string> live;
    for (const auto& info : router->routes()) {
        EXPECT_TRUE(live.insert(info.method + " " + info.path).second) << "registered twice: " << info.path;
    }
    const auto expected = tableRoutes();
    // Checking both directions names each route that differs, where comparing the sets would only
    // say that they do.
    for (const auto& r : expected) EXPECT_TRUE(live.count(r)) << "missing: " << r;
    for (const auto& r : live) EXPECT_TRUE(expected.count(r)) << "not in the table: " << r;
    // The fixed count catches a route lost from the table and the router together; adding or
    // removing one means changing this number.
    EXPECT_EQ(live.size(), 301u);

    // The heavy routes run inside the limiter.
    int heavy = 0;
    for (const auto& spec : app::routeTable()) heavy += std::string_view(spec.wrap) == "heavy";
    EXPECT_EQ(heavy, 7);
}

// A server without the optional objects answers 501 "not implemented" on
// exactly the routes whose object is absent (and the web UI of a build
// without it), and serves the rest.
TEST_F(RouterWiring, RoutesWhoseObjectIsAbsentAnswerNotImplemented) {
    const auto handler = app::makeHandler(deps());
    std::set<std::string> expected;
    for (const auto& spec : app::routeTable()) {
        const std::string_view needs = spec.needs;
        if (needs == "ai" || needs == "faceScan" || needs == "updater" || needs == "keys") {
            expected.insert(std::string(spec.method) + " " + spec.path);
        }
    }
    if (!uiEmbedded()) expected.insert("GET /*");
    const auto waiting = app::placeholderRoutes(*handler);
    EXPECT_EQ(std::set<std::string>(waiting.begin(), waiting.end()), expected);
    // The set above hides repeats, so equal sizes show that no placeholder is listed twice.
    EXPECT_EQ(waiting.size(), expected.size());

    auto router = app::setupRouter(deps());
    http::test::TestServer server(router->handler());
    for (const auto& route : waiting) {
        const auto space = route.find(' ');
        const std::string method = route.substr(0, space);
        const std::string target = targetOf(route.substr(space + 1));
        auto r = call(server.port(), method, target);
        EXPECT_EQ(r.status, 501) << route;
        EXPECT_EQ(r.body, "not implemented\n") << route;
    }
    auto version = call(server.port(), "GET", "/api/version");
    EXPECT_EQ(version.status, 200) << version.body;
    server.shutdown(std::chrono::milliseconds(0));
}

// On a normal server every row's function is bound: nothing answers 501.
TEST_F(RouterWiring, EveryRowIsBoundWhenEveryObjectIsPresent) {
    const app::RouterDeps full = fullDeps();
    const auto handler = app::makeHandler(full);
    std::vector<std::string> expected;
    if (!uiEmbedded()) expected.push_back("GET /*");
    // Comparing vectors also rejects a repeated entry.
    EXPECT_EQ(app::placeholderRoutes(*handler), expected);
    for (const auto& spec : app::routeTable()) {
        if (spec.fn) {
            EXPECT_TRUE(app::canServe(spec, *handler)) << spec.method << " " << spec.path;
        }
    }

    // The routes of the optional objects reach them through the router.
    auto router = app::setupRouter(fullDeps());
    http::test::TestServer server(router->handler());
    auto models = call(server.port(), "GET", "/api/ai/models/status");
    EXPECT_EQ(models.status, 200) << models.body;
    // The model manager was given an empty catalogue, hence the empty list.
    EXPECT_EQ(models.body, "[]\n");
    auto token = call(server.port(), "GET", "/api/auth/token");
    EXPECT_EQ(token.status, 200) << token.body;
    EXPECT_EQ(nlohmann::json::parse(token.body, nullptr, false).value("token", ""), tokens->Get());
    server.shutdown(std::chrono::milliseconds(0));
}
