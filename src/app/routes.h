// The handler tree: middlewares, the route table bound to its handlers, the
// static trees of the data directory and the embedded web UI.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/core/auth.h"
#include "api/core/handler.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "app/services.h"
#include "http/router.h"
#include "updater/updater.h"

namespace mavlet::app {

// One line of the route table (the columns are described in route_table.inc).
struct RouteSpec {
    const char* method;
    const char* path;
    const char* tag;      // its group, the operation's tag in the OpenAPI document
    const char* binder;   // the bind function that binds its handler
    const char* handler;  // "Object::Method", "inline::name", "static::folder" or "ServeFrontend"
    const char* wrap;     // "" or "heavy"
};

const std::vector<RouteSpec>& routeTable();

// The largest request body the route takes; a larger one is refused with 413
// before it is read.
std::size_t bodyLimit(const RouteSpec& spec);

// Everything the router needs, built by the entry point.
struct RouterDeps {
    db::DB database;
    std::shared_ptr<config::Config> cfg;
    int heavySlots = 2;
    std::shared_ptr<api::TokenStore> tokens;
    Services services;
    std::shared_ptr<updater::Updater> updater;  // none: the update routes stay unbound
    std::shared_ptr<crypto::KeyManager> keys;   // none: the encryption password route stays unbound
};

// Handler functions by their name in the route table. Routes whose handler is
// not bound answer 501 "not implemented".
using RouteBindings = std::map<std::string, http::Handler, std::less<>>;

// Binds the system routes of src/api/core/system_routes.h.
void bindSystemRoutes(RouteBindings& bindings, const RouterDeps& deps);

// Binds the self-update routes of src/api/maintenance/update.h over the
// updater of the deps.
void bindUpdateRoutes(RouteBindings& bindings, const RouterDeps& deps);

// Binds the encryption password change of src/api/core/encryption.h over the
// key manager of the deps.
void bindEncryptionRoutes(RouteBindings& bindings, const RouterDeps& deps);

// Binds the API documentation page and the OpenAPI text.
void bindDocs(RouteBindings& bindings);

// Binds the static trees of the data directory and, when the build embeds it,
// the web UI.
void bindStatic(RouteBindings& bindings, const RouterDeps& deps);

// The shared request handler object over the services.
std::shared_ptr<api::Handler> makeHandler(const RouterDeps& deps);

// Every handler the router binds, by route-table name, over one shared
// request handler object.
RouteBindings buildBindings(const RouterDeps& deps, std::shared_ptr<api::Handler> handler);

// Builds the whole tree.
std::shared_ptr<http::Router> setupRouter(const RouterDeps& deps);

// Table routes whose handler is not built yet, as "METHOD path".
std::vector<std::string> placeholderRoutes(const RouteBindings& bindings);

// The OpenAPI text with the program version filled in.
std::string openAPIText();

}  // namespace mavlet::app
