// Routes requests by method and path pattern. Patterns match segment by
// segment: a literal segment, "{name}" for one whole non-empty segment, or a
// trailing "*" for the rest of the path. Where several patterns match, a
// literal segment wins over "{name}", which wins over "*". A path that matches
// only patterns of other methods (here or in a router this one is mounted in,
// such as GET /api/auth beside the /api mount) answers 405 with Allow; no
// match answers 404 "404 page not found". GET routes also answer HEAD.
//
// A route's request body is read right before its handler runs, after every
// middleware passed it; a body over the route's limit answers 413 unread.
//
// The tree is built before serving and never changed afterwards, so requests
// read it without locking.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace mavlet::http {

class Router;

// The largest request body a route takes unless it allows more.
inline constexpr std::size_t kDefaultBodyLimit = 8u << 20;

// One registered route, for route tables and generated documentation.
struct RouteInfo {
    std::string method;                 // "GET", ... or "ANY"
    std::string path;                   // full pattern, mount prefixes included
    std::vector<std::string> wrappers;  // names of per-route middlewares, outermost first
};

// Registers routes wrapped in per-route middlewares (see Router::with).
class RouteGroup {
public:
    RouteGroup with(Middleware mw, std::string name = {}) const;
    // Routes registered through the group take bodies of up to `maxBytes`.
    RouteGroup allowBody(std::size_t maxBytes) const;

    void handle(std::string_view method, std::string_view pattern, Handler h) const;
    void get(std::string_view pattern, Handler h) const { handle("GET", pattern, std::move(h)); }
    void post(std::string_view pattern, Handler h) const { handle("POST", pattern, std::move(h)); }
    void put(std::string_view pattern, Handler h) const { handle("PUT", pattern, std::move(h)); }
    void patch(std::string_view pattern, Handler h) const { handle("PATCH", pattern, std::move(h)); }
    void del(std::string_view pattern, Handler h) const { handle("DELETE", pattern, std::move(h)); }
    void any(std::string_view pattern, Handler h) const { handle("ANY", pattern, std::move(h)); }

private:
    friend class Router;
    using Wrap = std::pair<std::string, Middleware>;
    RouteGroup(Router& router, std::vector<Wrap> wraps, std::size_t bodyLimit = kDefaultBodyLimit)
        : router_(router), wraps_(std::move(wraps)), bodyLimit_(bodyLimit) {}

    Router& router_;
    std::vector<Wrap> wraps_;
    std::size_t bodyLimit_;
};

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Adds a middleware around everything this router serves (its 404 and 405
    // included); the first added is the outermost.
    void use(Middleware mw);

    // `method` "ANY" matches every method. Registering the same method and
    // pattern again replaces the handler.
    void handle(std::string_view method, std::string_view pattern, Handler h);
    void get(std::string_view pattern, Handler h) { handle("GET", pattern, std::move(h)); }
    void post(std::string_view pattern, Handler h) { handle("POST", pattern, std::move(h)); }
    void put(std::string_view pattern, Handler h) { handle("PUT", pattern, std::move(h)); }
    void patch(std::string_view pattern, Handler h) { handle("PATCH", pattern, std::move(h)); }
    void del(std::string_view pattern, Handler h) { handle("DELETE", pattern, std::move(h)); }
    void any(std::string_view pattern, Handler h) { handle("ANY", pattern, std::move(h)); }

    // Routes registered through the group run inside `mw`, e.g.
    // `r.with(heavyRateLimit, "heavy").post("/x", h)`; `name` shows in routes().
    RouteGroup with(Middleware mw, std::string name = {});
    // Routes registered through the group take bodies of up to `maxBytes`.
    RouteGroup allowBody(std::size_t maxBytes);

    // Serves `sub` for `prefix` and every path below it; `sub` sees the path
    // with the prefix removed ("/" for the prefix itself) and answers its own
    // 404 and 405.
    void mount(std::string_view prefix, std::shared_ptr<Router> sub);
    // Creates a sub-router and mounts it at `prefix`.
    std::shared_ptr<Router> route(std::string_view prefix);

    // Every route in registration order, those of mounted routers with their
    // full paths.
    std::vector<RouteInfo> routes() const;

    // Runs the middlewares and the matching handler.
    void serve(Request& req, ResponseWriter& w) const;
    // A handler serving through this router, which must outlive it.
    Handler handler() const;

private:
    friend class RouteGroup;
    struct Route;
    struct Registered;

    void add(std::string_view method, std::string_view pattern, Handler h, const std::vector<RouteGroup::Wrap>& wraps,
             std::size_t bodyLimit);
    void dispatch(Request& req, ResponseWriter& w) const;

    std::vector<Middleware> middlewares_;
    Handler chain_;
    std::vector<std::unique_ptr<Route>> routes_;  // in match order
    std::vector<Registered> registered_;          // in registration order
};

}  // namespace mavlet::http
