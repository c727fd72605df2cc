/*
 * Exercises the middleware over real loopback connections; only the redaction test works on a
 * request object without a server. The other tests put stages and routes on a Router, start a
 * TestServer with its handler and compare the replies, mostly from tables of cases. Handlers run
 * on another thread while the test blocks in the client, so what they share with the test is an
 * atomic counter or the locked Lines. In each test the server is declared after the router, log
 * and counters it uses, so it is destroyed before them; keep that order.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "http/middleware.h"
#include "http/router.h"
#include "http_client.h"
#include "test_server.h"
#include "support/wait.h"

namespace mavlet::http {
namespace {

using test::request;

// Collects log lines in memory. The sink holds a pointer to this object, so a Lines must outlive
// the server whose stages write to it.
struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
    LineSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mu);
            // The line arrives as a view, so it is copied into a string of its own before the
            // writer can reuse the buffer.
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mu);
        // The copy is made while the lock is still held, so the caller can walk it while more
        // lines arrive.
        return lines;
    }
    // The line is written once the handler returned, which may be just after
    // the client has its reply.
    std::vector<std::string> waitFor(size_t count) {
        // The caller compares the lines it got.
        (void)mavlet::test::waitUntil([&] { return get().size() >= count; }, std::chrono::seconds(5));
        return get();
    }
};

// The logger is added before the recoverer, and the /boom line is expected to show status 500: the
// logger has to see the reply written for the exception, not the exception itself.
TEST(RequestLogger, WritesOneLinePerRequestWithoutTheToken) {
    Lines log;
    Lines errors;
    Router r;
    r.use(requestLogger(log.sink()));
    r.use(panicRecoverer(errors.sink()));
    r.get("/api/x", [](Request&, ResponseWriter& w) { w.writeText(200, "text/plain", "hello"); });
    r.get("/boom", [](Request&, ResponseWriter&) { throw std::runtime_error("kaputt"); });
    test::TestServer server(r.handler());
    // The pattern below wants a port after localhost, which the client's default Host value does
    // not have.
    std::string host = "localhost:" + std::to_string(server.port());

    const char* targets[] = {"/api/x?token=SECRET&b=2", "/api/x?token=SECRET", "/boom", "/nowhere"};
    // The assertions in this loop also make sure that four lines exist before they are indexed
    // below.
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(request(server.port(), "GET", targets[i], {}, {}, host));
        ASSERT_EQ(log.waitFor(i + 1).size(), i + 1);  // keeps the lines in request order
    }
    auto lines = log.get();
    // The pieces join into one pattern for the whole line: time, request and URL, client address,
    // then status and size, as in "200 5B in 1.2ms". The dots of the address and version are
    // escaped, so they match nothing but dots.
    const std::string prefix = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "GET http://localhost:\d+)";
    const std::string from = R"( HTTP/1\.1" from 127\.0\.0\.1:\d+ - )";
    const std::string took = R"(B in [0-9.]+(ns|µs|ms|s)$)";
    // The number after the status is the body size: 5 for "hello", 34 for the 33 characters of the
    // JSON error plus its newline, 19 for the not-found reply. When token was the sole parameter,
    // the question mark goes too.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + R"(/api/x\?b=2)" + from + "200 5" + took))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + "/api/x" + from + "200 5" + took))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(prefix + "/boom" + from + "500 34" + took))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(prefix + "/nowhere" + from + "404 19" + took))) << lines[3];
    for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos);
    // Of the four targets only /boom throws, so a second entry would mean that an ordinary reply,
    // such as the 404, was reported as a failure.
    ASSERT_EQ(errors.get().size(), 1u);
    EXPECT_NE(errors.get()[0].find("kaputt"), std::string::npos);
}

// Names are compared after decoding, so "%74oken" counts as token, while "tokens" is another name
// and stays. What remains must keep its original spelling: "%20" is not turned into a space, and
// no stray "?" or "&" is left behind.
TEST(RequestLogger, RedactsEveryTokenParameterAndKeepsTheRestAsSent) {
    struct Case {
        const char* target;
        const char* shown;
    } cases[] = {
        {"/a", "/a"},
        {"/a?token=x", "/a"},
        {"/a?b=1&token=x&c=%20", "/a?b=1&c=%20"},
        {"/a?token=x&token=y", "/a"},
        {"/a?%74oken=x&tokens=1", "/a?tokens=1"},
    };
    for (const Case& c : cases) {
        auto req = Request::make("GET", c.target);
        ASSERT_TRUE(req.ok());
        EXPECT_EQ(redactedTarget(*req), c.shown) << c.target;
    }
}

TEST(PanicRecoverer, AnswersInternalErrorAndTheServerGoesOn) {
    Lines errors;
    Router r;
    r.use(panicRecoverer(errors.sink()));
    r.use(securityHeaders());
    r.get("/boom", [](Request&, ResponseWriter&) { throw std::logic_error("bad state"); });
    // An int is not a std::exception, so a recoverer that caught just that type would let this one
    // through.
    r.get("/odd", [](Request&, ResponseWriter&) { throw 42; });
    r.get("/ok", [](Request&, ResponseWriter& w) { w.writeText(200, "text/plain", "fine"); });
    test::TestServer server(r.handler());
    for (const char* path : {"/boom", "/odd"}) {
        auto boom = request(server.port(), "GET", path);
        ASSERT_TRUE(boom);
        EXPECT_EQ(boom->status, 500);
        EXPECT_EQ(boom->body, "{\"error\":\"internal server error\"}\n");
        EXPECT_EQ(boom->header("Content-Type"), "text/plain; charset=utf-8");
        // securityHeaders is added after the recoverer, yet its header must be on the error reply:
        // the headers set before the throw have to survive.
        EXPECT_EQ(boom->header("X-Frame-Options"), "DENY");
    }
    auto ok = request(server.port(), "GET", "/ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "fine");
}

// Once the first chunk is out, the client already has status 200, so the failure can no longer
// become a 500. Breaking off the stream is the one signal left.
TEST(PanicRecoverer, CutsAStreamThatFailsHalfWay) {
    Lines errors;
    Router r;
    r.use(panicRecoverer(errors.sink()));
    r.get("/stream", [](Request&, ResponseWriter& w) {
        w.writeChunk("part one");
        throw std::runtime_error("broke mid-stream");
    });
    test::TestServer server(r.handler());
    // A Connection is used here because request() returns nullopt for a chunked body that is cut,
    // which would hide the head and the first chunk.
    test::Connection c(server.port());
    ASSERT_TRUE(c.sendRequest("GET", "/stream"));
    auto head = c.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(c.readChunk(), "part one");
    // No terminating chunk: the client must not take the reply for complete.
    EXPECT_EQ(c.readChunk(), std::nullopt);
    // The nullopt above could also come from a timeout; this shows that the server really closed
    // the connection.
    EXPECT_TRUE(c.waitClosed(std::chrono::seconds(5)));
}

TEST(HostCheck, ServesOnlyLoopbackNames) {
    Router r;
    r.use(securityHeaders());
    r.use(hostCheck());
    r.get("/x", [](Request&, ResponseWriter& w) { w.writeText(200, "text/plain", "in"); });
    test::TestServer server(r.handler());
    struct Case {
        const char* host;
        bool served;
    } cases[] = {
        {"localhost", true},
        {"localhost:9999", true},
        {"LOCALHOST:1", true},
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"[::1]", true},
        {"[::1]:9999", true},
        {"evil.example", false},
        {"localhost.evil.example", false},
        {"evil.example:9999", false},
        {"127.0.0.2", false},
        {"localhost:99x", false},
        {"::1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // For the empty host the client leaves out the Host line, so that case tests a request
        // without the header.
        auto res = request(server.port(), "GET", "/x", {}, {}, c.host);
        ASSERT_TRUE(res);
        if (c.served) {
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->body, "in");
        } else {
            EXPECT_EQ(res->status, 403);
            EXPECT_EQ(res->body, "forbidden host\n");
            // A refusal carries the security headers as well, because securityHeaders is added
            // ahead of the Host check.
            EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
        }
    }
}

// Router with the CORS filter and one counting route. googletest builds a new fixture for each
// test, so calls starts at zero every time. The 9999 sets which local origins are allowed and is
// independent of the port the test server listens on.
class CorsTest : public ::testing::Test {
protected:
    CorsTest() {
        router.use(securityHeaders());
        router.use(corsFilter(localCorsOptions(9999)));
        // Registered for any method, so that an OPTIONS request the filter lets through reaches
        // the handler and is counted.
        router.any("/api/media", [this](Request&, ResponseWriter& w) {
            ++calls;
            w.writeText(200, "text/plain", "handled");
        });
    }
    Router router;
    std::atomic<int> calls{0};
};

// Allowed or not, a preflight gets 200 with an empty body; a refusal shows only in the missing
// Access-Control-Allow headers. One wrong part is enough to refuse: the origin, its port, the
// method or a requested header.
TEST_F(CorsTest, PreflightsAreAnsweredByTheFilter) {
    test::TestServer server(router.handler());
    struct Case {
        const char* origin;
        const char* method;
        const char* headers;
        bool allowed;
        const char* allowHeaders;
    } cases[] = {
        {"http://localhost:9999", "PUT", "content-type", true, "Content-Type"},
        {"http://127.0.0.1:9999", "delete", "Content-Type, authorization", true, "Content-Type, Authorization"},
        {"http://localhost:9999", "GET", "", true, ""},
        {"http://evil.example", "PUT", "Content-Type", false, ""},
        {"http://localhost:9998", "PUT", "", false, ""},
        {"http://localhost:9999", "PATCH", "", false, ""},
        {"http://localhost:9999", "PUT", "X-Custom", false, ""},
        {"", "PUT", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.method + " " + c.headers);
        std::vector<std::string> headers = {std::string("Access-Control-Request-Method: ") + c.method};
        // An empty table entry means that the header is not sent, rather than sent with an empty
        // value.
        if (*c.origin) headers.push_back(std::string("Origin: ") + c.origin);
        if (*c.headers) headers.push_back(std::string("Access-Control-Request-Headers: ") + c.headers);
        auto r = request(server.port(), "OPTIONS", "/api/media", headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->header("Content-Length"), "0");
        // The answer depends on these three request headers, so caches must be told of them even
        // on a refusal. Comparing with headerValues also fixes that they come as three separate
        // lines in this order.
        EXPECT_EQ(r->headerValues("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                                     "Access-Control-Request-Headers"}));
        EXPECT_FALSE(r->hasHeader("Access-Control-Max-Age"));
        EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
        if (c.allowed) {
            EXPECT_EQ(r->header("Access-Control-Allow-Origin"), c.origin);
            std::string method = c.method;
            // The reply names the method in capitals whatever the request used: "delete" is
            // answered with "DELETE". Header names are likewise returned as "Content-Type" and
            // "Authorization".
            for (char& ch : method) ch = static_cast<char>(std::toupper(ch));
            EXPECT_EQ(r->header("Access-Control-Allow-Methods"), method);
            // The expected "" also matches a reply without this header, since header() returns the
            // same for both.
            EXPECT_EQ(r->header("Access-Control-Allow-Headers"), c.allowHeaders);
            EXPECT_EQ(r->header("Access-Control-Allow-Credentials"), "true");
        } else {
            EXPECT_FALSE(r->hasHeader("Access-Control-Allow-Origin"));
            EXPECT_FALSE(r->hasHeader("Access-Control-Allow-Methods"));
            EXPECT_FALSE(r->hasHeader("Access-Control-Allow-Credentials"));
        }
    }
    // No preflight, allowed or refused, may run the route's handler.
    EXPECT_EQ(calls.load(), 0);
}

// A plain request from a foreign origin is still handled; it merely lacks the Allow-Origin header,
// without which a browser keeps the reply from the page.
TEST_F(CorsTest, OtherRequestsPassAndAllowedOriginsAreMarked) {
    test::TestServer server(router.handler());
    auto allowed = request(server.port(), "GET", "/api/media", {"Origin: http://127.0.0.1:9999"});
    auto foreign = request(server.port(), "GET", "/api/media", {"Origin: http://evil.example"});
    auto plainOptions = request(server.port(), "OPTIONS", "/api/media", {"Origin: http://localhost:9999"});
    ASSERT_TRUE(allowed && foreign && plainOptions);
    EXPECT_EQ(allowed->body, "handled");
    EXPECT_EQ(allowed->header("Access-Control-Allow-Origin"), "http://127.0.0.1:9999");
    EXPECT_EQ(allowed->header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(allowed->headerValues("Vary"), (std::vector<std::string>{"Origin"}));
    EXPECT_EQ(foreign->body, "handled");
    EXPECT_FALSE(foreign->hasHeader("Access-Control-Allow-Origin"));
    // Vary is needed on the unmarked reply too, or a cache could hand it to an allowed origin,
    // where the missing header would make it unreadable.
    EXPECT_EQ(foreign->headerValues("Vary"), (std::vector<std::string>{"Origin"}));
    // OPTIONS without Access-Control-Request-Method is no preflight.
    EXPECT_EQ(plainOptions->body, "handled");
    EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace mavlet::http

namespace mavlet::http {
namespace {

// Four requests, each stopped at a different depth, show the order: Host check, CORS filter, token
// check, route. Moving a stage changes at least one of the expected replies.
TEST(StandardChain, RunsEveryStageInItsFixedOrder) {
    std::atomic<int> handled{0};
    Router root;
    // The token check is passed in as a function that wraps the next handler. next is captured by
    // value because the returned handler lives on after this call; without calling next, the
    // request ends here.
    useStandardChain(root, 9999, [](Handler next) -> Handler {
        return [next](Request& req, ResponseWriter& w) {
            if (req.header("Authorization") != "Bearer good") {
                w.error(401, R"({"error":"unauthorized"})");
                return;
            }
            next(req, w);
        };
    });
    root.get("/api/x", [&](Request&, ResponseWriter& w) {
        ++handled;
        w.writeText(200, "text/plain", "ok");
    });
    test::TestServer server(root.handler());
    const std::vector<std::string> preflight = {"Origin: http://localhost:9999", "Access-Control-Request-Method: GET"};

    // The same preflight is sent twice and differs only in Host, so the 403 can come from nothing
    // but the Host check.
    auto foreignHost = request(server.port(), "OPTIONS", "/api/x", preflight, {}, "evil.example");
    auto answeredPreflight = request(server.port(), "OPTIONS", "/api/x", preflight);
    auto noToken = request(server.port(), "GET", "/api/x", {"Origin: http://localhost:9999"});
    auto withToken = request(server.port(), "GET", "/api/x", {"Authorization: Bearer good"});
    ASSERT_TRUE(foreignHost && answeredPreflight && noToken && withToken);

    EXPECT_EQ(foreignHost->status, 403);  // the Host check comes before CORS
    EXPECT_FALSE(foreignHost->hasHeader("Access-Control-Allow-Origin"));
    EXPECT_EQ(answeredPreflight->status, 200);  // CORS answers before the token check
    EXPECT_EQ(answeredPreflight->header("Access-Control-Allow-Origin"), "http://localhost:9999");
    EXPECT_EQ(noToken->status, 401);
    // The handler passes the JSON without a line break; error() adds the newline.
    EXPECT_EQ(noToken->body, "{\"error\":\"unauthorized\"}\n");
    // The 401 needs the CORS header as well, as a browser would otherwise hide the status from the
    // page that sent the request.
    EXPECT_EQ(noToken->header("Access-Control-Allow-Origin"), "http://localhost:9999");
    EXPECT_EQ(withToken->body, "ok");
    // The list holds pointers, so the replies are not copied. Both headers must be present on
    // refusals just as on the served request.
    for (const auto* r : {&*foreignHost, &*answeredPreflight, &*noToken, &*withToken}) {
        EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r->header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    }
    // Only the request with the good token may reach the route; the other three end in an earlier
    // stage.
    EXPECT_EQ(handled.load(), 1);
}

}  // namespace
}  // namespace mavlet::http

namespace mavlet::http {
namespace {

TEST(OriginCheck, RefusesRequestsFromOtherOriginsOverARealSocket) {
    std::atomic<int> port{0};
    std::atomic<int> handled{0};
    Router r;
    r.use(securityHeaders());
    // The stage takes a function for the port because the port is not known until the server has
    // started, and the server needs the finished router. The value must therefore be looked up
    // when a request comes in; taken here, it would be 0.
    r.use(originCheck([&] { return port.load(); }));
    auto done = [&](Request&, ResponseWriter& w) {
        ++handled;
        w.writeText(200, "text/plain", "done");
    };
    r.any("/api/x", done);
    r.any("/thumbs/x", done);
    test::TestServer server(r.handler());
    // Has to be set before the first request, or the server's own origin would be compared with
    // port 0 and refused.
    port = server.port();
    const std::string own = std::to_string(server.port());
    // Both headers are judged where present, and one bad value is enough: the server's own Origin
    // with "Sec-Fetch-Site: same-site" is refused. An Origin must have scheme http, a loopback
    // name and exactly the server's port, with nothing after it. An absent Origin passes, but an
    // empty one or "null" does not.
    struct Case {
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        bool served;
    } cases[] = {
        {"POST", "/api/x", {}, true},  // API clients and curl send neither header
        {"POST", "/api/x", {"Origin: http://localhost:" + own}, true},
        {"POST", "/api/x", {"Origin: http://127.0.0.1:" + own}, true},
        {"PUT", "/api/x", {"Origin: http://[::1]:" + own}, true},
        {"DELETE", "/api/x", {"Origin: HTTP://LOCALHOST:" + own}, true},
        {"POST", "/api/x", {"Origin: http://localhost:" + own, "Sec-Fetch-Site: same-origin"}, true},
        {"POST", "/api/x", {"Sec-Fetch-Site: none"}, true},
        {"POST", "/api/x", {"Origin: http://localhost:3000"}, false},  // another local port: same-site, not same-origin
        {"POST", "/api/x", {"Origin: http://localhost"}, false},
        {"POST", "/api/x", {"Origin: https://localhost:" + own}, false},
        {"POST", "/api/x", {"Origin: http://evil.example"}, false},
        {"POST", "/api/x", {"Origin: null"}, false},
        {"POST", "/api/x", {"Origin: "}, false},
        {"PATCH", "/api/x", {"Origin: http://127.0.0.1:1"}, false},
        {"DELETE", "/api/x", {"Origin: http://localhost:" + own + ".evil.example"}, false},
        {"POST", "/api/x", {"Sec-Fetch-Site: cross-site"}, false},
        {"POST", "/api/x", {"Origin: http://localhost:" + own, "Sec-Fetch-Site: same-site"}, false},
        // Reads of the API are checked alike: some start downloads or send requests out.
        {"GET", "/api/x", {}, true},  // media players and curl
        {"GET", "/api/x", {"Sec-Fetch-Site: same-origin"}, true},
        {"GET", "/api/x", {"Sec-Fetch-Site: none"}, true},  // typed into the address bar
        {"GET", "/api/x", {"Origin: http://localhost:" + own, "Sec-Fetch-Site: same-origin"}, true},
        {"GET", "/api/x", {"Sec-Fetch-Site: cross-site"}, false},
        {"GET", "/api/x", {"Sec-Fetch-Site: same-site"}, false},  // an <img> on another local port
        {"GET", "/api/x", {"Origin: http://evil.example"}, false},
        {"GET", "/api/x", {"Origin: http://localhost:3000"}, false},
        {"GET", "/api/x", {"Origin: http://127.0.0.1:1"}, false},
        {"HEAD", "/api/x", {"Origin: http://evil.example"}, false},
        // Preflights are the CORS filter's to answer.
        {"OPTIONS", "/api/x", {"Origin: http://evil.example"}, true},
        // Reads outside the API (thumbnails, the web UI) are not checked; writes are.
        {"GET", "/thumbs/x", {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}, true},
        {"HEAD", "/thumbs/x", {"Sec-Fetch-Site: same-site"}, true},
        {"POST", "/thumbs/x", {"Sec-Fetch-Site: cross-site"}, false},
    };
    int expectedCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + (c.headers.empty() ? "" : c.headers.front()));
        // The body "{}" goes along with every method, GET and HEAD included, so the cases differ
        // only in method, path and headers.
        auto res = request(server.port(), c.method, c.path, c.headers, "{}");
        ASSERT_TRUE(res);
        if (c.served) {
            ++expectedCalls;
            EXPECT_EQ(res->status, 200);
        } else {
            EXPECT_EQ(res->status, 403);
            // A reply to HEAD has no body, so the text can be compared for the other methods only.
            if (c.method != "HEAD") {
                EXPECT_EQ(res->body, "forbidden origin\n");
            }
            EXPECT_EQ(res->header("X-Frame-Options"), "DENY");
        }
    }
    // A 403 alone would not prove that the handler stayed idle. The count must equal the number of
    // served cases, so a refused request that still ran the handler shows up here.
    EXPECT_EQ(handled.load(), expectedCalls);
}

}  // namespace
}  // namespace mavlet::http
