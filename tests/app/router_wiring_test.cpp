#include <gtest/gtest.h>

#include <set>

#include "app/bootstrap.h"
#include "app/routes.h"
#include "support/testsupport.h"

using namespace mavlet;

namespace {

std::set<std::string> tableRoutes() {
    std::set<std::string> out;
    for (const auto& spec : app::routeTable()) out.insert(std::string(spec.method) + " " + spec.path);
    return out;
}

}  // namespace

TEST(RouterWiring, TheLiveRouterHoldsExactlyTheRouteTable) {
    test::TempDir dir;
    auto cfg = std::make_shared<config::Config>();
    cfg->DataDir = dir.path();
    auto database = db::OpenTuned(dir.path(), {});
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE(db::Migrate(**database).ok());

    auto tokens = api::TokenStore::New(*database);
    ASSERT_TRUE(tokens.ok());
    auto router = app::setupRouter(app::RouterDeps{*database, cfg, 2, *tokens, {}});
    std::set<std::string> live;
    for (const auto& info : router->routes()) {
        EXPECT_TRUE(live.insert(info.method + " " + info.path).second) << "registered twice: " << info.path;
    }
    const auto expected = tableRoutes();
    for (const auto& r : expected) EXPECT_TRUE(live.count(r)) << "missing: " << r;
    for (const auto& r : live) EXPECT_TRUE(expected.count(r)) << "not in the table: " << r;
    EXPECT_EQ(live.size(), 298u);

    // The heavy routes run inside the limiter.
    int heavy = 0;
    for (const auto& spec : app::routeTable()) heavy += std::string_view(spec.wrap) == "heavy";
    EXPECT_EQ(heavy, 7);
}

TEST(RouterWiring, ReportsTheRoutesStillWaitingForTheirHandlers) {
    test::TempDir dir;
    auto cfg = std::make_shared<config::Config>();
    cfg->DataDir = dir.path();
    auto database = db::OpenTuned(dir.path(), {});
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE(db::Migrate(**database).ok());
    auto tokens = api::TokenStore::New(*database);
    ASSERT_TRUE(tokens.ok());
    app::RouterDeps deps{*database, cfg, 2, *tokens, {}};
    const auto bindings = app::buildBindings(deps, api::New(*database, cfg));
    // Every bound name is a handler of the table (no typo binds nothing).
    std::set<std::string> names;
    for (const auto& spec : app::routeTable()) names.insert(spec.handler);
    for (const auto& [name, handler] : bindings) EXPECT_TRUE(names.count(name)) << "unknown handler " << name;

    const auto waiting = app::placeholderRoutes(bindings);
    EXPECT_LT(waiting.size(), app::routeTable().size());
    std::printf("[ INFO     ] %zu of %zu routes still answer 501 \"not implemented\"\n", waiting.size(),
                app::routeTable().size());
}
