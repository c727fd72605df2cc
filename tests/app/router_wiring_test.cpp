#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "app/bind_ai.h"
#include "app/bind_core.h"
#include "app/bind_curation.h"
#include "app/bind_library.h"
#include "app/bind_maintenance.h"
#include "app/bind_media.h"
#include "app/bind_privacy.h"
#include "app/bind_pypkg.h"
#include "app/bootstrap.h"
#include "app/routes.h"
#include "platform/credentials.h"
#include "support/testsupport.h"

using namespace mavlet;

namespace {

std::set<std::string> tableRoutes() {
    std::set<std::string> out;
    for (const auto& spec : app::routeTable()) out.insert(std::string(spec.method) + " " + spec.path);
    return out;
}

// A migrated database and a token store in a fresh folder; deps() holds no
// services beyond them.
class RouterWiring : public ::testing::Test {
protected:
    void SetUp() override {
        cfg->DataDir = dir.path();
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
        made.services.runs = &runtime.runs;
        made.services.tasks = &runtime.tasks;
        made.services.process = &runtime.process;
        return made;
    }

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
    for (const auto& r : expected) EXPECT_TRUE(live.count(r)) << "missing: " << r;
    for (const auto& r : live) EXPECT_TRUE(expected.count(r)) << "not in the table: " << r;
    EXPECT_EQ(live.size(), 298u);

    // The heavy routes run inside the limiter.
    int heavy = 0;
    for (const auto& spec : app::routeTable()) heavy += std::string_view(spec.wrap) == "heavy";
    EXPECT_EQ(heavy, 7);
}

TEST_F(RouterWiring, ReportsTheRoutesStillWaitingForTheirHandlers) {
    const auto bindings = app::buildBindings(deps(), api::New(database, cfg, runtime.tasks, runtime.runs, {}));
    // Every bound name is a handler of the table (no typo binds nothing).
    std::set<std::string> names;
    for (const auto& spec : app::routeTable()) names.insert(spec.handler);
    for (const auto& [name, handler] : bindings) EXPECT_TRUE(names.count(name)) << "unknown handler " << name;

    const auto waiting = app::placeholderRoutes(bindings);
    EXPECT_LT(waiting.size(), app::routeTable().size());
    std::printf("[ INFO     ] %zu of %zu routes still answer 501 \"not implemented\"\n", waiting.size(),
                app::routeTable().size());
}

// The binder column names, for every route, the function that really binds
// its handler: each bind function, called alone with every service present,
// binds exactly the handlers of the rows that name it.
TEST_F(RouterWiring, EachRowNamesTheFunctionThatBindsItsHandler) {
    app::RouterDeps deps = this->deps();
    deps.services.ai = std::make_shared<api::AIHandler>(runtime.tasks, runtime.runs, database, cfg, nullptr, nullptr);
    deps.services.faceScan = std::make_shared<api::FaceScanHandler>(nullptr, database);
    deps.updater = updater::Updater::NewWithURL(runtime.runs, {});
    deps.keys = std::make_shared<crypto::KeyManager>(
        database, crypto::KeyManagerOptions{.dataDir = dir.path(),
                                            .credentials = platform::NewCredentialStore({.baseDir = dir.file("keys")})});
    auto handler = api::New(database, cfg, runtime.tasks, runtime.runs, {});

    using Bind = std::function<void(app::RouteBindings&)>;
    const std::map<std::string, Bind> binders = {
        {"bindDocs", [](auto& b) { app::bindDocs(b); }},
        {"bindStatic", [&](auto& b) { app::bindStatic(b, deps); }},
        {"bindSystemRoutes", [&](auto& b) { app::bindSystemRoutes(b, deps); }},
        {"bindUpdateRoutes", [&](auto& b) { app::bindUpdateRoutes(b, deps); }},
        {"bindEncryptionRoutes", [&](auto& b) { app::bindEncryptionRoutes(b, deps); }},
        {"bindCoreRoutes", [&](auto& b) { app::bindCoreRoutes(b, handler, deps.tokens); }},
        {"bindMediaRoutes", [&](auto& b) { app::bindMediaRoutes(b, handler); }},
        {"bindLibraryRoutes", [&](auto& b) { app::bindLibraryRoutes(b, handler); }},
        {"bindCurationRoutes", [&](auto& b) { app::bindCurationRoutes(b, handler); }},
        {"bindPrivacyRoutes", [&](auto& b) { app::bindPrivacyRoutes(b, handler); }},
        {"bindMaintenanceRoutes", [&](auto& b) { app::bindMaintenanceRoutes(b, handler); }},
        {"bindPypkgRoutes", [&](auto& b) { app::bindPypkgRoutes(b, handler); }},
        {"bindInferenceRoutes", [&](auto& b) { app::bindInferenceRoutes(b, handler); }},
        {"bindAIRoutes", [&](auto& b) { app::bindAIRoutes(b, deps.services.ai, handler); }},
        {"bindPersonSuggestionRoutes", [&](auto& b) { app::bindPersonSuggestionRoutes(b, handler); }},
        {"bindFaceScanRoutes", [&](auto& b) { app::bindFaceScanRoutes(b, deps.services.faceScan, deps.database); }},
    };
    std::map<std::string, std::set<std::string>> named;  // binder -> handler names of its rows
    for (const auto& spec : app::routeTable()) {
        EXPECT_TRUE(binders.count(spec.binder)) << "no such bind function " << spec.binder << " for " << spec.path;
        named[spec.binder].insert(spec.handler);
    }
    // The web UI is bound only when the build embeds it.
    const bool uiEmbedded = [&] {
        app::RouteBindings b;
        app::bindStatic(b, deps);
        return b.count("ServeFrontend") > 0;
    }();
    if (!uiEmbedded) named["bindStatic"].erase("ServeFrontend");

    for (const auto& [name, bind] : binders) {
        app::RouteBindings bound;
        bind(bound);
        std::set<std::string> names;
        for (const auto& entry : bound) names.insert(entry.first);
        EXPECT_EQ(names, named[name]) << name;
    }

    // The same bindings, together, are what the router is built from.
    const auto all = app::buildBindings(deps, handler);
    size_t total = 0;
    for (const auto& [binder, names] : named) total += names.size();
    EXPECT_EQ(all.size(), total);
}
