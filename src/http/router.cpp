/*
 * Matches requests to handlers over an ordered route list, and nests routers by moving a base
 * index along the request's path segments. Registration parses a pattern into segments, wraps the
 * handler in its group's middlewares and inserts the route by precedence, so dispatch can take the
 * first match that has a usable method. Serving enters chain_, the router-wide middlewares built
 * around dispatch. At a mount, dispatch advances routeBase_ and calls serve on the sub-router,
 * whose own chain then runs. Nested routers share the request's params_, routeBase_ and one stored
 * value, the methods that matched higher up.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

namespace mavlet::http {

namespace {

// The numeric order is the match precedence: rank vectors of these values are compared with <, so
// renumbering changes which route wins.
enum class Kind { Literal = 0, Param = 1, Wildcard = 2 };

struct Segment {
    Kind kind;
    std::string text;  // the literal, or the parameter name
};

// Splits at each slash after the first, so the result has at least one segment: "/users/{id}"
// gives literal "users" and parameter "id", and "/" gives one empty literal. A trailing slash adds
// an empty literal, which makes "/a/" a different pattern from "/a".
std::vector<Segment> parsePattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
    }
    std::vector<Segment> out;
    std::string_view rest = pattern.substr(1);
    while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (seg == "*") {
            if (!last) throw std::invalid_argument("'*' must end a route pattern: " + std::string(pattern));
            out.push_back({Kind::Wildcard, "*"});
        } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            out.push_back({Kind::Param, std::string(seg.substr(1, seg.size() - 2))});
        } else {
            out.push_back({Kind::Literal, std::string(seg)});
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// Trailing slashes of the prefix go because the pattern brings its own leading one: "/api/" and
// "/users" give "/api/users".
std::string joinPattern(std::string_view prefix, std::string_view pattern) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p + std::string(pattern);
}

// Reads the body the route is about to use; false when that failed and the
// reply is given.
bool readBody(Request& req, ResponseWriter& w, std::size_t limit) {
    switch (req.readBody(limit)) {
        case BodyRead::Done:
            return true;
        case BodyRead::TooLarge:
            w.error(413, "request body too large");
            return false;
        case BodyRead::Malformed:
            w.error(400, "400 Bad Request");
            return false;
        // No status is written here; the connection is dropped instead.
        case BodyRead::Lost:
            w.abort();
            return false;
    }
    return false;
}

// The request value holding the methods that routes of the routers above a
// mount take for the request's path.
constexpr std::string_view kAllowedAbove = "router.allowed_above";

// Returns a copy, empty when no router above stored a list, so callers can extend it freely.
std::vector<std::string> allowedAbove(const Request& req) {
    const auto* above = req.valueAs<std::vector<std::string>>(kAllowedAbove);
    return above ? *above : std::vector<std::string>{};
}

// Sort key for the Allow header; methods outside the table share rank 7 and are then ordered by
// name.
int methodRank(std::string_view m) {
    static constexpr std::string_view order[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (int i = 0; i < 7; ++i) {
        if (order[i] == m) return i;
    }
    return 7;
}

}  // namespace

struct Router::Route {
    std::vector<Segment> segments;
    std::vector<Kind> rank;  // match precedence, compared element-wise
    struct Method {
        std::string name;
        Handler handler;
        std::size_t bodyLimit;
    };
    std::vector<Method> methods;
    std::shared_ptr<Router> sub;  // set for a mount point: segments are the prefix

    const Method* find(std::string_view method) const {
        auto lookup = [&](std::string_view m) -> const Method* {
            for (const Method& entry : methods) {
                if (entry.name == m) return &entry;
            }
            return nullptr;
        };
        // An exact entry comes first, so a registered HEAD handler beats the GET fallback, and
        // both beat "ANY".
        if (const Method* entry = lookup(method)) return entry;
        if (method == "HEAD") {
            if (const Method* entry = lookup("GET")) return entry;
        }
        return lookup("ANY");
    }

    // Matches the path segments; collects "{name}" values and, for a "*" or a
    // mount, the index where the rest of the path begins.
    bool match(const std::vector<std::string_view>& path, std::vector<Request::Param>& params, size_t& restAt) const {
        for (size_t i = 0; i < segments.size(); ++i) {
            const Segment& seg = segments[i];
            if (seg.kind == Kind::Wildcard) {
                if (path.size() <= i) return false;
                restAt = i;
                return true;
            }
            if (i >= path.size()) return false;
            if (seg.kind == Kind::Literal && path[i] != seg.text) return false;
            if (seg.kind == Kind::Param) {
                if (path[i].empty()) return false;
                params.emplace_back(seg.text, std::string(path[i]));
            }
        }
        if (sub) {
            restAt = segments.size();
            return true;
        }
        return path.size() == segments.size();
    }
};

struct Router::Registered {
    RouteInfo info;
    std::shared_ptr<Router> sub;  // set for a mount point
};

RouteGroup RouteGroup::with(Middleware mw, std::string name) const {
    // Works on a copy, so the original group stays usable and several groups can branch from it.
    std::vector<Wrap> wraps = wraps_;
    wraps.emplace_back(std::move(name), std::move(mw));
    return RouteGroup(router_, std::move(wraps), bodyLimit_);
}

RouteGroup RouteGroup::allowBody(std::size_t maxBytes) const { return RouteGroup(router_, wraps_, maxBytes); }

void RouteGroup::handle(std::string_view method, std::string_view pattern, Handler h) const {
    router_.add(method, pattern, std::move(h), wraps_, bodyLimit_);
}

Router::Router() {
    // Makes a router without middlewares servable. The lambda holds this, so the chain is tied to
    // this one object.
    chain_ = [this](Request& req, ResponseWriter& w) { dispatch(req, w); };
}

// Defined here because destroying routes_ needs the complete Route type, which the header only
// declares.
Router::~Router() = default;

void Router::use(Middleware mw) {
    middlewares_.push_back(std::move(mw));
    // The chain is rebuilt from dispatch outwards, since a new middleware belongs innermost:
    // adding A, then B gives A(B(dispatch)). Each call therefore applies the earlier middlewares
    // again to a new handler.
    Handler h = [this](Request& req, ResponseWriter& w) { dispatch(req, w); };
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    chain_ = std::move(h);
}

RouteGroup Router::with(Middleware mw, std::string name) {
    return RouteGroup(*this, {{std::move(name), std::move(mw)}});
}

RouteGroup Router::allowBody(std::size_t maxBytes) { return RouteGroup(*this, {}, maxBytes); }

void Router::handle(std::string_view method, std::string_view pattern, Handler h) {
    add(method, pattern, std::move(h), {}, kDefaultBodyLimit);
}

void Router::add(std::string_view method, std::string_view pattern, Handler h,
                 const std::vector<RouteGroup::Wrap>& wraps, std::size_t bodyLimit) {
    // Parsing comes first, so a bad pattern throws before the router has changed.
    std::vector<Segment> segments = parsePattern(pattern);
    std::vector<std::string> names;
    // Wrapping in reverse leaves the first wrap outermost, matching the order of the names
    // collected below.
    for (auto it = wraps.rbegin(); it != wraps.rend(); ++it) h = it->second(std::move(h));
    for (const auto& wrap : wraps) names.push_back(wrap.first);

    Route* route = nullptr;
    for (auto& r : routes_) {
        // Parameter names count as well: "/u/{id}" and "/u/{name}" stay separate routes of equal
        // rank. Mounts are never reused for a plain route.
        bool same = !r->sub && r->segments.size() == segments.size() &&
                    std::equal(segments.begin(), segments.end(), r->segments.begin(),
                               [](const Segment& a, const Segment& b) { return a.kind == b.kind && a.text == b.text; });
        if (same) route = r.get();
    }
    if (!route) {
        auto fresh = std::make_unique<Route>();
        fresh->segments = std::move(segments);
        for (const Segment& s : fresh->segments) fresh->rank.push_back(s.kind);
        route = fresh.get();
        // upper_bound places a route after those of equal rank, so ties go to the one registered
        // first. Ranks compare element by element: "/a/{x}" is [0,1] and precedes "/{y}/b", [1,0].
        auto pos = std::upper_bound(routes_.begin(), routes_.end(), fresh,
                                    [](const auto& a, const auto& b) { return a->rank < b->rank; });
        routes_.insert(pos, std::move(fresh));
    }
    std::string m(method);
    auto existing = std::find_if(route->methods.begin(), route->methods.end(),
                                 [&](const Route::Method& entry) { return entry.name == m; });
    if (existing != route->methods.end()) {
        existing->handler = std::move(h);
        existing->bodyLimit = bodyLimit;
    } else {
        route->methods.push_back({m, std::move(h), bodyLimit});
    }
    registered_.push_back({RouteInfo{m, std::string(pattern), std::move(names)}, nullptr});
}

void Router::mount(std::string_view prefix, std::shared_ptr<Router> sub) {
    std::string p(prefix);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto route = std::make_unique<Route>();
    route->segments = parsePattern(p);
    for (const Segment& s : route->segments) route->rank.push_back(s.kind);
    // The extra wildcard rank makes a mount yield to more specific routes: "/api" as a mount ranks
    // [0,2], behind the plain routes "/api" [0] and "/api/auth" [0,0].
    route->rank.push_back(Kind::Wildcard);
    route->sub = sub;
    auto pos = std::upper_bound(routes_.begin(), routes_.end(), route,
                                [](const auto& a, const auto& b) { return a->rank < b->rank; });
    routes_.insert(pos, std::move(route));
    registered_.push_back({RouteInfo{"", p, {}}, std::move(sub)});
}

std::shared_ptr<Router> Router::route(std::string_view prefix) {
    auto sub = std::make_shared<Router>();
    mount(prefix, sub);
    return sub;
}

std::vector<RouteInfo> Router::routes() const {
    std::vector<RouteInfo> out;
    for (const Registered& e : registered_) {
        if (!e.sub) {
            out.push_back(e.info);
            continue;
        }
        // Recursion resolves deeper mounts first, then this level puts its prefix in front. The
        // sub-router is asked at call time, so routes added to it after mounting are listed too.
        for (RouteInfo info : e.sub->routes()) {
            info.path = joinPattern(e.info.path, info.path);
            out.push_back(std::move(info));
        }
    }
    return out;
}

void Router::serve(Request& req, ResponseWriter& w) const { chain_(req, w); }

Handler Router::handler() const {
    return [this](Request& req, ResponseWriter& w) { serve(req, w); };
}

void Router::dispatch(Request& req, ResponseWriter& w) const {
    std::vector<std::string_view> path;
    for (size_t i = std::min(req.routeBase_, req.segments_.size()); i < req.segments_.size(); ++i) {
        path.emplace_back(req.segments_[i]);
    }
    // An empty remainder becomes one empty segment, the same form parsePattern gives "/", so a
    // sub-router's "/" route answers for the mount prefix itself.
    if (path.empty()) path.emplace_back();

    std::vector<std::string> allowed;
    for (const auto& route : routes_) {
        std::vector<Request::Param> params;
        size_t restAt = path.size();
        if (!route->match(path, params, restAt)) continue;
        // A matching mount ends the search at this level; later routes here are not tried even if
        // the sub-router finds nothing.
        if (route->sub) {
            for (auto& p : params) req.params_.push_back(std::move(p));
            // The mounted router answers 405 rather than 404 when a route here
            // takes this path with other methods.
            if (!allowed.empty()) {
                // Extends the list from further up instead of starting anew, so methods found at
                // several levels add up.
                std::vector<std::string> above = allowedAbove(req);
                above.insert(above.end(), allowed.begin(), allowed.end());
                req.setValue(std::string(kAllowedAbove), std::move(above));
            }
            // restAt counts from the current base, hence the addition: for segments [api, users,
            // 7] and a mount at "/api", the base goes from 0 to 1 and the sub-router sees [users,
            // 7].
            req.routeBase_ += restAt;
            route->sub->serve(req, w);
            return;
        }
        const Route::Method* entry = route->find(req.method());
        // A method mismatch only notes the methods and moves on: with POST /users/me and GET
        // /users/{id}, a GET of /users/me still reaches the second route.
        if (!entry) {
            for (const auto& m : route->methods) allowed.push_back(m.name);
            continue;
        }
        for (auto& p : params) req.params_.push_back(std::move(p));
        if (route->segments.back().kind == Kind::Wildcard) {
            std::string rest;
            for (size_t i = restAt; i < path.size(); ++i) {
                if (i > restAt) rest += '/';
                rest += path[i];
            }
            req.params_.emplace_back("*", std::move(rest));
        }
        // Middlewares added with use() are already running around this call, while the route's own
        // wraps are part of the handler and start after the body is read. If reading fails, the
        // handler is skipped.
        if (readBody(req, w, entry->bodyLimit)) entry->handler(req, w);
        return;
    }
    const std::vector<std::string> above = allowedAbove(req);
    allowed.insert(allowed.end(), above.begin(), above.end());
    if (allowed.empty()) {
        w.error(404, "404 page not found");
        return;
    }
    // HEAD is listed because find lets GET entries answer it. Sorting puts duplicates side by
    // side, as unique needs: POST, GET, GET ends as "GET, HEAD, POST".
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.emplace_back("HEAD");
    std::sort(allowed.begin(), allowed.end(), [](const std::string& a, const std::string& b) {
        int ra = methodRank(a), rb = methodRank(b);
        return ra != rb ? ra < rb : a < b;
    });
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const std::string& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    // Must precede writeStatus, which sends the headers.
    w.headers().set("Allow", allow);
    w.writeStatus(405);
}

}  // namespace mavlet::http
