// The handler tree: middlewares, the route table bound to its functions, the
// static trees of the data directory and the embedded web UI.
#pragma once

#include <memory>
#include <optional>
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
    const char* tag;    // its group, the operation's tag in the OpenAPI document
    const char* name;   // the operation's name in the OpenAPI document
    api::Route fn;      // the function that serves it; nullptr: a static tree or the web UI
    const char* wrap;   // "" or "heavy"
    const char* needs;  // "" or the object on api::Handler that fn works on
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
    std::shared_ptr<updater::Updater> updater;  // none: the update routes answer 501
    std::shared_ptr<crypto::KeyManager> keys;   // none: the encryption password route answers 501
};

// GET /api/docs: the API documentation page.
void ServeSwaggerUI(api::Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/docs/openapi.json: the OpenAPI text.
void ServeOpenAPISpec(api::Handler& h, http::Request& req, http::ResponseWriter& w);

// The shared request handler object over the services, holding every object
// of the deps that a route needs (the AI handler takes it as its core).
std::shared_ptr<api::Handler> makeHandler(const RouterDeps& deps);

// Whether `handler` holds what the row's function needs; false for the static
// trees and the web UI, which are not functions of the handler.
bool canServe(const RouteSpec& spec, const api::Handler& handler);

// The row's function over `handler`, as the router runs it (without its wrap);
// none where canServe is false.
std::optional<http::Handler> boundRoute(const RouteSpec& spec, std::shared_ptr<api::Handler> handler);

// Builds the whole tree.
std::shared_ptr<http::Router> setupRouter(const RouterDeps& deps);

// Table routes that answer 501 "not implemented" over `handler`, as
// "METHOD path": those whose object it lacks, and the web UI in a build
// without it.
std::vector<std::string> placeholderRoutes(const api::Handler& handler);

// The OpenAPI text with the program version filled in.
std::string openAPIText();

// Shutdown: kills the running Ollama pulls (and every later one at its start),
// ends the job status streams and the requests to the inference server's
// image services, so none holds the drain up.
void stopAIRequests();

}  // namespace mavlet::app
