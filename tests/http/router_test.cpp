/*
 * Runs a route table behind a real test server and compares status, body and headers of the
 * replies. The fixture builds a root router with the security headers, mounts a second router at
 * /api and adds catch-all routes beside it. The handlers answer with text naming the route and its
 * path parameters, so a wrong match shows in the body. Marker middlewares show which layers a
 * request passed, and routes() is checked without a server.
 */
#include <gtest/gtest.h>

#include "http/middleware.h"
#include "http/router.h"
#include "http_client.h"
#include "test_server.h"

namespace mavlet::http {
namespace {

using test::request;

// The text is captured by value, since the handler outlives this call.
Handler say(std::string text) {
    return [text](Request&, ResponseWriter& w) { w.writeText(200, "text/plain", text); };
}

// Adds a header so a test can see which middlewares ran.
Middleware mark(std::string name) {
    // The outer function runs when the chain is built and the inner one for each request. The
    // header is added before next is called, so the order of X-Mark values is the order in which
    // the layers were entered.
    return [name](Handler next) -> Handler {
        return [name, next](Request& req, ResponseWriter& w) {
            w.headers().add("X-Mark", name);
            next(req, w);
        };
    };
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        root.use(securityHeaders());
        // Registered on the root although its path lies under the mount. It therefore skips the
        // api marker, and the root has to be asked about it before the mount answers 404.
        root.get("/api/auth", say("auth"));
        api = root.route("/api");
        api->use(mark("api"));
        api->get("/media", say("list"));
        api->get("/media/stats", say("stats"));
        api->get("/media/{id}",
                 [](Request& r, ResponseWriter& w) { w.writeText(200, "text/plain", "media " + r.pathParam("id")); });
        api->put("/media/{id}",
                 [](Request& r, ResponseWriter& w) { w.writeText(200, "text/plain", "update " + r.pathParam("id")); });
        api->put("/media/{id}/tags/order",
                 [](Request& r, ResponseWriter& w) { w.writeText(200, "text/plain", "reorder " + r.pathParam("id")); });
        api->del("/media/{id}/tags/{tagId}", [](Request& r, ResponseWriter& w) {
            w.writeText(200, "text/plain", "untag " + r.pathParam("id") + " " + r.pathParam("tagId"));
        });
        // The wrapper applies to this one route. The second argument is the label that routes()
        // reports for it.
        api->with(mark("heavy"), "heavy").post("/media/{id}/clip", say("clip"));
        root.any("/thumbs/*",
                 [](Request& r, ResponseWriter& w) { w.writeText(200, "text/plain", "thumbs " + r.pathParam("*")); });
        // Catches any GET that nothing else claims. Paths under /api must not end up here: an
        // unknown one is a 404, not the page.
        root.get("/*", say("ui"));
    }

    Router root;
    std::shared_ptr<Router> api;
};

TEST_F(RouterTest, MatchesStaticBeforeParamsAndAnswers404And405) {
    test::TestServer server(root.handler());
    // One request per row. An empty allow means the reply has no such header or an empty one. PUT
    // on /media/stats reaches the {id} route, because the static route there knows only GET. For
    // the same reason a POST to that path lists GET, HEAD and PUT: the methods of both matching
    // routes are merged, and HEAD comes along with GET.
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
        const char* allow;
    } cases[] = {
        {"GET", "/api/media", 200, "list", ""},
        {"GET", "/api/media/stats", 200, "stats", ""},
        {"GET", "/api/media/42", 200, "media 42", ""},
        {"GET", "/api/media/a%20b", 200, "media a b", ""},
        {"PUT", "/api/media/stats", 200, "update stats", ""},
        {"PUT", "/api/media/5/tags/order", 200, "reorder 5", ""},
        {"DELETE", "/api/media/5/tags/9", 200, "untag 5 9", ""},
        {"POST", "/api/media/7/clip", 200, "clip", ""},
        {"GET", "/api/auth", 200, "auth", ""},
        // The root's route of the path wins over the mount's 404.
        {"POST", "/api/auth", 405, "", "GET, HEAD"},
        {"DELETE", "/api/auth", 405, "", "GET, HEAD"},
        {"POST", "/api/auth/more", 404, "404 page not found\n", ""},
        {"DELETE", "/api/media", 405, "", "GET, HEAD"},
        {"POST", "/api/media/stats", 405, "", "GET, HEAD, PUT"},
        {"GET", "/api/no-such-route", 404, "404 page not found\n", ""},
        {"GET", "/api/media/", 404, "404 page not found\n", ""},
        {"GET", "/api", 404, "404 page not found\n", ""},
        {"GET", "/thumbs/a/b.jpg", 200, "thumbs a/b.jpg", ""},
        {"POST", "/thumbs/x", 200, "thumbs x", ""},
        {"GET", "/library/anything", 200, "ui", ""},
        {"GET", "/", 200, "ui", ""},
        {"POST", "/library", 405, "", "GET, HEAD"},
    };
    for (const Case& c : cases) {
        // Names method and target in any failure below, as the rows share the same checks.
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = request(server.port(), c.method, c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->header("Allow"), c.allow);
        if (c.status == 404) {
            EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        }
        // Every reply carries the four security headers, errors included.
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(r->header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    }
}

TEST_F(RouterTest, SubRouterMiddlewareAndRouteWrappersApplyOnlyWhereRegistered) {
    test::TestServer server(root.handler());
    auto apiMissing = request(server.port(), "GET", "/api/nothing");
    ASSERT_TRUE(apiMissing);
    // The mount's middleware also wraps its own 404, so a path without a route still carries the
    // mark.
    EXPECT_EQ(apiMissing->headerValues("X-Mark"), (std::vector<std::string>{"api"}));
    auto clip = request(server.port(), "POST", "/api/media/1/clip");
    ASSERT_TRUE(clip);
    // The router's middleware is entered before the route's wrapper, so its mark comes first.
    EXPECT_EQ(clip->headerValues("X-Mark"), (std::vector<std::string>{"api", "heavy"}));
    auto list = request(server.port(), "GET", "/api/media");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->headerValues("X-Mark"), (std::vector<std::string>{"api"}));
    auto ui = request(server.port(), "GET", "/library");
    ASSERT_TRUE(ui);
    EXPECT_FALSE(ui->hasHeader("X-Mark"));
}

TEST_F(RouterTest, HeadIsAnsweredByGetRoutesWithoutBody) {
    test::TestServer server(root.handler());
    auto r = request(server.port(), "HEAD", "/api/media/12");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The length is that of the body a GET would have sent: "media 12" has 8 characters.
    EXPECT_EQ(r->header("Content-Length"), "8");
    EXPECT_EQ(r->body, "");
}

TEST_F(RouterTest, ListsRoutesWithFullPathsInRegistrationOrder) {
    std::vector<std::string> listed;
    // Routes of the mounted router come out with the mount's prefix. They stand where the mount
    // was made, after the root's first route and before its later ones.
    for (const RouteInfo& info : root.routes()) {
        std::string line = info.method + " " + info.path;
        for (const auto& w : info.wrappers) line += " [" + w + "]";
        listed.push_back(line);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "GET /api/auth",
                          "GET /api/media",
                          "GET /api/media/stats",
                          "GET /api/media/{id}",
                          "PUT /api/media/{id}",
                          "PUT /api/media/{id}/tags/order",
                          "DELETE /api/media/{id}/tags/{tagId}",
                          "POST /api/media/{id}/clip [heavy]",
                          "ANY /thumbs/*",
                          "GET /*",
                      }));
}

// Both routes have a parameter in the same place, but each handler looks its value up under the
// name from its own pattern. Sharing one name between the two would leave one of the bodies
// without its value.
TEST(Router, DifferentParameterNamesAtOnePositionKeepTheirOwnNames) {
    Router r;
    r.get("/tags/{id}",
          [](Request& q, ResponseWriter& w) { w.writeText(200, "text/plain", "id=" + q.pathParam("id")); });
    r.del("/tags/{name}",
          [](Request& q, ResponseWriter& w) { w.writeText(200, "text/plain", "name=" + q.pathParam("name")); });
    test::TestServer server(r.handler());
    auto get = request(server.port(), "GET", "/tags/7");
    auto del = request(server.port(), "DELETE", "/tags/red");
    ASSERT_TRUE(get && del);
    EXPECT_EQ(get->body, "id=7");
    EXPECT_EQ(del->body, "name=red");
}

TEST(Router, EncodedSlashDoesNotJoinSegmentsButSplitsLikeTheDecodedPath) {
    // Routing works on the decoded path, the same path a token check sees.
    Router r;
    r.get("/settings/{key}", [](Request& q, ResponseWriter& w) { w.writeText(200, "text/plain", q.pathParam("key")); });
    test::TestServer server(r.handler());
    auto plain = request(server.port(), "GET", "/settings/theme");
    // Decoded, this is /settings/x/stream with three segments. A {key} matches a single segment,
    // so the route does not apply and the reply is 404.
    auto encoded = request(server.port(), "GET", "/settings/x%2Fstream");
    ASSERT_TRUE(plain && encoded);
    EXPECT_EQ(plain->body, "theme");
    EXPECT_EQ(encoded->status, 404);
}

}  // namespace
}  // namespace mavlet::http
