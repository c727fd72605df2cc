/*
 * Drives the HTTP server over loopback sockets, often with hand-written bytes, to pin down its
 * behaviour at the edges. Covered are time-outs, body and head limits, message framing, the
 * connection cap, streaming and shutdown. Most tests start a TestServer with a small handler, talk
 * to it through a Connection and count handler calls to prove that a refused request got no
 * further. Gates order the steps of client and handler where one can signal the other; short
 * sleeps stand in where the server gives no sign. Objects that handlers capture by reference are
 * declared before the server and so are destroyed after it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "http_client.h"
#include "test_server.h"
#include "support/wait.h"

namespace mavlet::http {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::Gate;
using test::request;

// Short enough to see a time-out happen within a test, while the waits in the tests go up to
// seconds. A slow machine therefore has a wide margin before a check fails.
ServerOptions shortTimeouts() {
    ServerOptions o;
    o.readTimeout = 400ms;
    o.writeTimeout = 400ms;
    o.idleTimeout = 300ms;
    return o;
}

TEST(Server, KeepsAliveAndClosesAnIdleConnection) {
    std::atomic<int> calls{0};
    test::TestServer server(
        [&](Request&, ResponseWriter& w) {
            ++calls;
            w.writeText(200, "text/plain", "hi");
        },
        shortTimeouts());
    Connection c(server.port());
    ASSERT_TRUE(c.sendRequest("GET", "/one"));
    auto first = c.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "hi");
    // HTTP/1.1 connections persist by default, so a reply that keeps one open needs no Connection
    // header.
    EXPECT_FALSE(first->hasHeader("Connection"));
    ASSERT_TRUE(c.sendRequest("GET", "/two"));
    auto second = c.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "hi");
    // Nothing more is sent: the server closes the connection after the idle time-out.
    EXPECT_TRUE(c.waitClosed(5s));
    EXPECT_EQ(calls.load(), 2);
}

// Once per connection that closed, also while another one stays open.
TEST(Server, TellsEachTimeAConnectionClosed) {
    std::atomic<int> closed{0};
    Gate firstClosed, bothClosed;
    ServerOptions o;
    o.onConnectionClosed = [&] {
        // The increment and the read are one atomic step. Each call gets its own number, so each
        // gate is opened by exactly one call even if two connections close at the same moment.
        const int now = ++closed;
        if (now == 1) firstClosed.open();
        if (now == 2) bothClosed.open();
    };
    test::TestServer server([](Request&, ResponseWriter& w) { w.writeText(200, "text/plain", "hi"); }, o);
    {
        // Held by pointer so that it can be closed in the middle of the block, while the second
        // connection lives on to the block's end.
        auto first = std::make_unique<Connection>(server.port());
        Connection second(server.port());
        for (Connection* c : {first.get(), &second}) {
            ASSERT_TRUE(c->sendRequest("GET", "/"));
            ASSERT_TRUE(c->readResponse());
        }
        // Answering a request must not count as a close, as both connections are kept alive.
        EXPECT_EQ(closed.load(), 0);
        first.reset();
        EXPECT_TRUE(firstClosed.wait(5s));
        // The other one is still open and served.
        ASSERT_TRUE(second.sendRequest("GET", "/again"));
        ASSERT_TRUE(second.readResponse());
        // Serving the second connection again has not added to the count. It rises to 2 only when
        // the block ends and that connection closes too.
        EXPECT_EQ(closed.load(), 1);
    }
    EXPECT_TRUE(bothClosed.wait(5s));
    EXPECT_EQ(closed.load(), 2);
}

TEST(Server, ClosesAConnectionThatNeverFinishesItsRequest) {
    std::atomic<int> calls{0};
    // The router reads a body before the route runs.
    Router r;
    // Counts only requests that arrived whole. The POST below stops after 5 of its 10 announced
    // bytes, so its body is never complete and the route must not run.
    r.any("/", [&](Request&, ResponseWriter& w) {
        ++calls;
        w.writeStatus(204);
    });
    test::TestServer server(r.handler(), shortTimeouts());
    Connection headersOnly(server.port());
    // Stops inside a header value. The next connections stop inside a body and before the first
    // byte, so each stage of reading a request is left hanging once.
    ASSERT_TRUE(headersOnly.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: "));
    Connection shortBody(server.port());
    ASSERT_TRUE(shortBody.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n12345"));
    Connection silent(server.port());
    EXPECT_TRUE(headersOnly.waitClosed(5s));
    EXPECT_TRUE(shortBody.waitClosed(5s));
    EXPECT_TRUE(silent.waitClosed(5s));
    EXPECT_EQ(calls.load(), 0);
}

TEST(Server, TrickleOfHeaderBytesCannotExtendTheReadDeadline) {
    test::TestServer server([](Request&, ResponseWriter& w) { w.writeStatus(204); }, shortTimeouts());
    Connection c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    bool closed = false;
    // Up to 40 rounds of 100 ms make about 4 s, ten times the read time-out of 400 ms. If each
    // header line restarted the deadline, the connection would outlast the loop and closed would
    // stay false.
    for (int i = 0; i < 40 && !closed; ++i) {
        // The result is not checked, because the server may already have closed the connection by
        // the time of this send.
        c.send("X-A: b\r\n");
        closed = c.waitClosed(100ms);
    }
    EXPECT_TRUE(closed);
}

TEST(Server, RefusesBodiesOverTheLimitAndHonoursExpectContinue) {
    ServerOptions o;
    o.maxBodyBytes = 1024;
    Router r;
    r.any("/",
          [](Request& req, ResponseWriter& w) { w.writeText(200, "text/plain", std::to_string(req.body().size())); });
    test::TestServer server(r.handler(), o);
    // 2000 bytes against a limit of 1024. The Content-Length is enough to refuse it.
    auto tooBig = request(server.port(), "POST", "/", {}, std::string(2000, 'x'));
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->status, 413);
    EXPECT_EQ(tooBig->body, "request body too large\n");

    Connection c(server.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // The client holds its body back until this interim reply comes. A server that waited for the
    // body first would leave both sides waiting.
    auto interim = c.readHead();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("hello"));
    auto done = c.readResponse();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(done->body, "5");

    Connection chunked(server.port());
    // The chunks hold 3 and 2 bytes. The handler must see the 5 decoded bytes, without sizes or
    // line breaks.
    ASSERT_TRUE(
        chunked.send("POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    auto body = chunked.readResponse();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->body, "5");
}

// A route that counts the body bytes it got, behind a check that refuses
// requests without "Authorization: ok".
struct GuardedUpload {
    // Counts requests that reached a route. It stays unchanged when the check or the body limit
    // refuses one.
    std::atomic<int> served{0};
    Router router;
    GuardedUpload() {
        router.use([](Handler next) -> Handler {
            return [next](Request& req, ResponseWriter& w) {
                // Leaving without calling next ends the request here, before the route's body
                // limit is applied and before the body is read.
                if (req.header("Authorization") != "ok") return w.error(401, "unauthorized");
                next(req, w);
            };
        });
        // Captures this, so the object must stay where it was built. The atomic member already
        // rules out copying and moving it.
        auto count = [this](Request& req, ResponseWriter& w) {
            ++served;
            w.writeText(200, "text/plain", std::to_string(req.body().size()));
        };
        // Each route gets its own limit, 1000 bytes here and 1048576 for the next. The handler is
        // the same, so only the limit can make the two answer differently.
        router.allowBody(1000).post("/small", count);
        router.allowBody(1 << 20).post("/large", count);
    }
};

TEST(Server, ABodyIsRefusedBeforeAByteOfItIsSent) {
    GuardedUpload app;
    test::TestServer server(app.router.handler());
    struct Case {
        const char* what;
        // Ends with the blank line, so the server has everything it needs to decide. The first
        // case announces 60 * 1024 * 1024 bytes, which is also over the limit of /large; the
        // expected 401 shows that the check comes before the limit.
        std::string head;
        int status;
    } cases[] = {
        {"no token, 60 MB announced", "POST /large HTTP/1.1\r\nHost: localhost\r\nContent-Length: 62914560\r\n\r\n",
         401},
        {"no token, waiting for 100-continue",
         "POST /large HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", 401},
        {"no token, chunked", "POST /large HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
        {"token, over the route's limit",
         "POST /small HTTP/1.1\r\nHost: localhost\r\nAuthorization: ok\r\nContent-Length: 1001\r\n\r\n", 413},
        {"token, over the route's limit, waiting for 100-continue",
         "POST /small HTTP/1.1\r\nHost: localhost\r\nAuthorization: ok\r\nContent-Length: 5000\r\n"
         "Expect: 100-continue\r\n\r\n",
         413},
        {"no route", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nAuthorization: ok\r\nContent-Length: 5000\r\n\r\n",
         404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection conn(server.port());
        ASSERT_TRUE(conn.send(c.head));  // and not one byte of the body
        // A server that tried to read the body before deciding would have nothing to answer within
        // these 3 s.
        auto r = conn.readResponse(3s);
        ASSERT_TRUE(r) << "no answer without the body";
        EXPECT_EQ(r->status, c.status);
        // The unread body must not be taken for the next request.
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(conn.waitClosed(5s));
    }
    EXPECT_EQ(app.served.load(), 0);
}

TEST(Server, ARouteGetsItsBodyUpToItsOwnLimit) {
    GuardedUpload app;
    test::TestServer server(app.router.handler());
    const std::vector<std::string> token = {"Authorization: ok"};
    // The limit is inclusive: 1000 bytes pass and 1001, further down, are refused.
    auto atLimit = request(server.port(), "POST", "/small", token, std::string(1000, 'x'));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->body, "1000");
    auto larger = request(server.port(), "POST", "/large", token, std::string(200000, 'x'));
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->body, "200000");
    auto over = request(server.port(), "POST", "/small", token, std::string(1001, 'x'));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, "request body too large\n");

    // A chunked body has no length up front: it is cut at the limit.
    Connection chunked(server.port());
    // 3e8 is hexadecimal for 1000, so the first chunk fills the limit exactly and the second goes
    // over it by one byte.
    ASSERT_TRUE(
        chunked.send("POST /small HTTP/1.1\r\nHost: localhost\r\nAuthorization: ok\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                     std::string(1000, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n"));
    auto cut = chunked.readResponse();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 413);

    // Once read, a body leaves the connection fit for the next request.
    Connection c(server.port());
    // Two requests on one connection. If any of the first body were left unread, it would be
    // parsed as the start of the second request.
    ASSERT_TRUE(c.sendRequest("POST", "/small", token, "abc"));
    auto first = c.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "3");
    EXPECT_NE(first->header("Connection"), "close");
    ASSERT_TRUE(c.sendRequest("POST", "/small", token, "abcd"));
    auto second = c.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "4");
    // Served were the bodies of 1000, 200000, 3 and 4 bytes. The two refused ones did not reach
    // the route.
    EXPECT_EQ(app.served.load(), 4);
}

TEST(Server, ATransferCodingWithoutAFinalChunkedIsRefusedAndEndsTheConnection) {
    // Must stay 0. It would rise if the server took the bytes after a refused head for a new
    // request and routed them.
    std::atomic<int> smuggled{0};
    Router r;
    r.any("/upload", [](Request& req, ResponseWriter& w) {
        w.writeText(200, "text/plain", "got " + std::to_string(req.body().size()));
    });
    r.any("/smuggled", [&](Request&, ResponseWriter& w) {
        ++smuggled;
        w.writeStatus(204);
    });
    test::TestServer server(r.handler());
    // What follows the head would be read as a request of its own.
    const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // In none of these is a single chunked the last coding, so the end of the body cannot be told.
    // "xchunked" catches a comparison that looks only at how the text ends, and "chunked, chunked"
    // one that looks only at the last entry.
    for (const char* coding : {"gzip", "xchunked", "chunked, gzip", "chunked, chunked", "identity"}) {
        SCOPED_TRACE(coding);
        Connection c(server.port());
        ASSERT_TRUE(c.send(std::string("POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: ") + coding +
                           "\r\n\r\n" + hidden));
        auto res = c.readResponse();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->header("Connection"), "close");
        // Waits a short while for a further reply. One would mean that the hidden request had been
        // answered.
        EXPECT_FALSE(c.readResponse(300ms)) << "a second reply";
        EXPECT_TRUE(c.waitClosed(5s));
    }
    {
        SCOPED_TRACE("with a Content-Length after it");
        Connection c(server.port());
        // The length would frame "abc" neatly, but a Transfer-Encoding overrides it in HTTP/1.1.
        // The request must be refused, not read by its Content-Length.
        ASSERT_TRUE(
            c.send("POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n"
                   "Content-Length: 3\r\n\r\nabc" +
                   hidden));
        auto res = c.readResponse();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_TRUE(c.waitClosed(5s));
    }
    EXPECT_EQ(smuggled.load(), 0);
    // Chunked as the last coding is the one framing taken.
    Connection ok(server.port());
    ASSERT_TRUE(
        ok.send("POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n0\r\n\r\n"));
    auto res = ok.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "got 3");
}

TEST(Server, AHeadMustBeCompleteWithinTheHeadTimeOut) {
    ServerOptions o;
    // Far below the read time-out of 20 s, so the two can be told apart by when the connection
    // closes.
    o.headTimeout = 300ms;
    o.readTimeout = 20s;
    Router r;
    r.any("/", [](Request& req, ResponseWriter& w) { w.writeText(200, "text/plain", req.body()); });
    test::TestServer server(r.handler(), o);
    // Sends a header line every 100 ms, at most 30 times, and returns whether the server closed
    // the connection meanwhile. That is about 3 s: ten times the head time-out, but well short of
    // the read time-out, which therefore cannot be the cause.
    auto trickle = [&](Connection& c, std::string_view header) {
        bool closed = false;
        for (int i = 0; i < 30 && !closed; ++i) {
            c.send(header);
            closed = c.waitClosed(100ms);
        }
        return closed;
    };
    {
        SCOPED_TRACE("the first request's head, counted from the accept");
        Connection c(server.port());
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
        EXPECT_TRUE(trickle(c, "X-A: b\r\n"));
    }
    {
        SCOPED_TRACE("a later request's head, counted from its first byte");
        Connection c(server.port());
        ASSERT_TRUE(c.sendRequest("GET", "/"));
        ASSERT_TRUE(c.readResponse());
        std::this_thread::sleep_for(400ms);  // idle longer than the head time-out is fine
        // The head's clock starts with these bytes. Counted from the end of the previous reply,
        // the 400 ms of idling would already have used it up.
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
        EXPECT_TRUE(trickle(c, "X-A: b\r\n"));
    }
    {
        SCOPED_TRACE("a slow body has the read time-out");
        Connection c(server.port());
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\n"));
        // The pieces take at least 600 ms, twice the head time-out. The request still succeeds
        // because its head was complete at the start.
        for (const char* piece : {"ab", "cd", "ef"}) {
            std::this_thread::sleep_for(200ms);  // a slow client: the pieces come apart in real time
            ASSERT_TRUE(c.send(piece));
        }
        auto res = c.readResponse();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "abcdef");
    }
}

TEST(Server, HeadsStillArrivingMakeRoomAfterIdleConnections) {
    ServerOptions options;
    // Two places, so a third connection forces the server to choose which one gives way. The test
    // does this twice, first with an idle connection present and then with unfinished heads only.
    options.maxConnections = 2;
    test::TestServer server([](Request&, ResponseWriter& w) { w.writeText(200, "text/plain", "in"); }, options);
    Connection slowHead(server.port());
    // Breaks off in the middle of the Host value, so the server has a head under way but no
    // request yet.
    ASSERT_TRUE(slowHead.send("GET / HTTP/1.1\r\nHost: local"));
    // The server's connection states have no outward sign; these short real
    // pauses let it take in what the client just did.
    std::this_thread::sleep_for(50ms);
    Connection idle(server.port());
    ASSERT_TRUE(idle.sendRequest("GET", "/first"));
    ASSERT_TRUE(idle.readResponse());
    std::this_thread::sleep_for(100ms);  // the server counts it idle once the reply is out

    // The idle connection goes first, though the head began earlier.
    auto second = request(server.port(), "GET", "/second");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "in");
    EXPECT_TRUE(idle.waitClosed(5s));
    std::this_thread::sleep_for(100ms);  // the closed connections leave the count
    // Then the head that has been arriving the longest.
    Connection newer(server.port());
    ASSERT_TRUE(newer.send("GET / HTTP/1.1\r\nHost: local"));
    std::this_thread::sleep_for(50ms);
    auto third = request(server.port(), "GET", "/third");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, "in");
    EXPECT_TRUE(slowHead.waitClosed(5s));
    // The newer head is still there and completes.
    ASSERT_TRUE(newer.send("host\r\n\r\n"));
    auto done = newer.readResponse();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "in");
}

TEST(Server, AnswersGarbageWith400) {
    test::TestServer server([](Request&, ResponseWriter& w) { w.writeStatus(204); });
    // The first is no request line at all. The second has the right shape, but its target is a
    // full URL where the server wants a path.
    for (const char* raw : {"NOT HTTP AT ALL\r\n\r\n", "GET http://evil.example/ HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        Connection c(server.port());
        ASSERT_TRUE(c.send(raw));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << raw;
        EXPECT_EQ(r->status, 400) << raw;
        EXPECT_TRUE(c.waitClosed(5s));
    }
}

// A request with two Host fields is refused before any handler sees it,
// whatever the two say; one Host field is served.
TEST(Server, TwoHostFieldsAnswer400) {
    std::atomic<int> served{0};
    test::TestServer server([&](Request&, ResponseWriter& w) {
        ++served;
        w.writeStatus(204);
    });
    struct Case {
        const char* hosts;
        int status;
    };
    // The rows vary what a looser check might let through: both orders, equal values, another
    // spelling of the name and a field in between. The last row is the counter-check with a single
    // Host.
    const Case cases[] = {
        {"Host: localhost\r\nHost: evil.example\r\n", 400},
        {"Host: evil.example\r\nHost: localhost\r\n", 400},
        {"Host: localhost\r\nhost: localhost\r\n", 400},
        {"Host: localhost\r\nX-Other: 1\r\nHOST: 127.0.0.1\r\n", 400},
        {"Host: localhost\r\n", 204},
    };
    for (const auto& c : cases) {
        Connection conn(server.port());
        ASSERT_TRUE(conn.send(std::string("GET /x HTTP/1.1\r\n") + c.hosts + "\r\n"));
        auto r = conn.readResponse();
        ASSERT_TRUE(r) << c.hosts;
        EXPECT_EQ(r->status, c.status) << c.hosts;
        if (c.status == 400) {
            EXPECT_EQ(r->header("Connection"), "close") << c.hosts;
            EXPECT_TRUE(conn.waitClosed(5s)) << c.hosts;
        }
    }
    // The one call comes from the last row.
    EXPECT_EQ(served.load(), 1);
}

TEST(Server, OversizedHeadsAnswer431AndTheServerGoesOn) {
    std::atomic<int> calls{0};
    test::TestServer server([&](Request&, ResponseWriter& w) {
        ++calls;
        w.writeText(200, "text/plain", "alive");
    });
    const std::string big(65534, 'A');
    std::string manyHeaders;
    // 40 values of 30000 bytes make 1200000 bytes. Each header is modest by itself, so the case
    // tests the size of the block as a whole.
    for (int i = 0; i < 40; ++i) manyHeaders += "X-Part-" + std::to_string(i) + ": " + std::string(30000, 'b') + "\r\n";
    struct Case {
        const char* name;
        std::string raw;
    } cases[] = {
        {"one long value", "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-A: " + big + "\r\n\r\n"},
        {"one long name", "GET /api/health HTTP/1.1\r\nHost: localhost\r\n" + big + ": x\r\n\r\n"},
        {"a longer value", "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(200000, 'c') + "\r\n\r\n"},
        {"a request line over the limit",
         "GET /" + std::string(1200 * 1024, 'd') + " HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"a header block over the limit", "GET / HTTP/1.1\r\nHost: localhost\r\n" + manyHeaders + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(server.port());
        ASSERT_TRUE(conn.send(c.raw));
        auto r = conn.readResponse();
        ASSERT_TRUE(r);
        // Either status counts as a refusal here. What matters is that a complete reply arrives
        // with the security headers and that the connection then ends.
        EXPECT_TRUE(r->status == 431 || r->status == 400) << r->status;
        EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer");
        EXPECT_TRUE(conn.waitClosed(5s));
        // The process is still there and serving.
        auto after = request(server.port(), "GET", "/after");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->body, "alive");
    }
    // One call for the /after request of each of the five cases. None of the oversized requests
    // reached the handler.
    EXPECT_EQ(calls.load(), 5);
}

TEST(Server, ParserRepliesCarryTheSecurityHeaders) {
    test::TestServer server([](Request&, ResponseWriter& w) { w.writeStatus(204); });
    Connection c(server.port());
    // The handler would answer 204, so a 400 shows that the reply was made before any handler or
    // middleware ran. The headers checked below must therefore come from the server itself.
    ASSERT_TRUE(c.send("NOT HTTP AT ALL\r\n\r\n"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
}

TEST(Server, ANewConnectionOverTheCapTakesThePlaceOfTheLongestIdle) {
    ServerOptions options;
    options.maxConnections = 2;
    test::TestServer server([](Request&, ResponseWriter& w) { w.writeText(200, "text/plain", "in"); }, options);
    Connection oldest(server.port());
    ASSERT_TRUE(oldest.sendRequest("GET", "/first"));
    ASSERT_TRUE(oldest.readResponse());
    // The choice goes by how long a connection has been idle. Without a gap the two could look
    // equally old.
    std::this_thread::sleep_for(50ms);  // so the two idle times differ
    Connection younger(server.port());
    ASSERT_TRUE(younger.sendRequest("GET", "/second"));
    ASSERT_TRUE(younger.readResponse());

    // A third connection with a cap of two. It is served, so one of the idle connections had to
    // give up its place.
    auto third = request(server.port(), "GET", "/third");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, "in");
    EXPECT_TRUE(oldest.waitClosed(5s));
    // The younger idle connection still carries requests.
    ASSERT_TRUE(younger.sendRequest("GET", "/again"));
    auto again = younger.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "in");
}

TEST(Server, ANewConnectionWhileEveryOneIsBusyIsAnswered503) {
    ServerOptions options;
    options.maxConnections = 2;
    Gate release;
    std::atomic<int> inside{0};
    test::TestServer server(
        [&](Request&, ResponseWriter& w) {
            ++inside;
            // Keeps the connection busy until the test opens the gate. The limit of 10 s lets the
            // handler return even if the test ends early.
            release.wait(10s);
            w.writeText(200, "text/plain", "done");
        },
        options);
    Connection a(server.port()), b(server.port());
    ASSERT_TRUE(a.sendRequest("GET", "/a"));
    ASSERT_TRUE(b.sendRequest("GET", "/b"));
    // Both places must be held by running handlers before the third client comes. Otherwise it
    // could displace a connection that still counts as idle.
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return inside.load() >= 2; }, 5s));
    ASSERT_EQ(inside.load(), 2);

    auto refused = request(server.port(), "GET", "/c");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "server busy\n");
    EXPECT_EQ(refused->header("X-Frame-Options"), "DENY");
    // Still 2, so the refusal came from the server and not from the handler.
    EXPECT_EQ(inside.load(), 2);

    release.open();
    auto doneA = a.readResponse();
    ASSERT_TRUE(doneA);
    EXPECT_EQ(doneA->body, "done");
    ASSERT_TRUE(b.readResponse());
    // With both handlers done, there is room again, and the refusal has left no lasting mark.
    auto later = request(server.port(), "GET", "/d");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
}

TEST(Server, ReportsAPortInUse) {
    Server first([](Request&, ResponseWriter&) {});
    // Port 0 lets the system pick a free one, and port() then reports it. Listening is enough to
    // occupy the port, so the first server need not serve for the second to fail.
    ASSERT_TRUE(first.Listen("127.0.0.1", 0).ok());
    Server second([](Request&, ResponseWriter&) {});
    Status taken = second.Listen("127.0.0.1", first.port());
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, EADDRINUSE);
    // The message names the address tried, so a log entry shows which port was taken.
    EXPECT_NE(taken.error().message.find("listen tcp 127.0.0.1:" + std::to_string(first.port())), std::string::npos);
    // The failed server can still bind elsewhere.
    EXPECT_TRUE(second.Listen("127.0.0.1", 0).ok());
    EXPECT_GT(second.port(), 0);
}

TEST(Server, StreamFlowingLongerThanTheWriteTimeoutCompletes) {
    Router r;
    r.get("/stream", [](Request&, ResponseWriter& w) {
        for (int i = 0; i < 20; ++i) {
            // A false return means the chunk could not be sent. The handler has to leave then, as
            // the loop would otherwise go on for nobody.
            if (!w.writeChunk("tick " + std::to_string(i) + "\n")) return;
            std::this_thread::sleep_for(50ms);  // 1 s in all, the write time-out is 400 ms
        }
    });
    test::TestServer server(r.handler(), shortTimeouts());
    auto res = request(server.port(), "GET", "/stream");
    ASSERT_TRUE(res);
    // The length is unknown when the first chunk goes out, so the body is sent chunked. The first
    // and the last tick prove that the stream was not cut at either end.
    EXPECT_TRUE(res->chunked);
    EXPECT_NE(res->body.find("tick 0\n"), std::string::npos);
    EXPECT_NE(res->body.find("tick 19\n"), std::string::npos);
}

TEST(Server, SlowReaderNeitherBlocksOthersNorHoldsItsStreamForever) {
    Gate streamEnded;
    std::atomic<bool> lastWriteFailed{false};
    Router r;
    r.get("/flood", [&](Request&, ResponseWriter& w) {
        std::string block(64 * 1024, 'x');
        // Has no end of its own: only a failed write stops it. lastWriteFailed is set before the
        // gate opens, so the test reads it after its wait.
        while (w.writeChunk(block)) {
        }
        lastWriteFailed = true;
        streamEnded.open();
    });
    r.get("/ping", [](Request&, ResponseWriter& w) { w.writeText(200, "text/plain", "pong"); });
    test::TestServer server(r.handler(), shortTimeouts());

    Connection slow(server.port());
    // A small receive buffer fills quickly. The client reads only the head, so the server's writes
    // soon have nowhere to go.
    slow.setReceiveBuffer(4096);
    ASSERT_TRUE(slow.sendRequest("GET", "/flood"));
    ASSERT_TRUE(slow.readHead());
    // The flood is stuck on a full socket; another request is still answered.
    auto ping = request(server.port(), "GET", "/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, "pong");
    // Writes that make no progress end the stream after the write time-out.
    EXPECT_TRUE(streamEnded.wait(10s));
    EXPECT_TRUE(lastWriteFailed.load());
}

TEST(Server, ServerSentEventsArriveOneByOne) {
    // Opened by the client after it has read the first event. If the server held chunks back to
    // join them, the client would not get that event, the gate would stay shut and the second
    // event would not be written.
    Gate firstSeen;
    Router r;
    r.get("/events", [&](Request&, ResponseWriter& w) {
        w.headers().set("Content-Type", "text/event-stream");
        w.headers().set("Cache-Control", "no-cache");
        ASSERT_TRUE(w.startStream());
        ASSERT_TRUE(w.writeChunk("data: {\"n\":1}\n\n"));
        // The second event is only written once the client has read the first.
        if (!firstSeen.wait()) return;
        w.writeChunk("data: {\"n\":2}\n\n");
    });
    test::TestServer server(r.handler());
    Connection c(server.port());
    ASSERT_TRUE(c.sendRequest("GET", "/events"));
    auto head = c.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    EXPECT_FALSE(head->hasHeader("Content-Length"));
    EXPECT_EQ(c.readChunk(), "data: {\"n\":1}\n\n");
    firstSeen.open();
    EXPECT_EQ(c.readChunk(), "data: {\"n\":2}\n\n");
    // An empty chunk is the regular end of the stream, sent after the handler has returned.
    EXPECT_EQ(c.readChunk(), "");
}

TEST(Server, StreamsAPipeAndStopsWhenTheClientLeaves) {
    Gate pipeDone;
    std::atomic<bool> copiedAll{false};
    std::atomic<bool> stoppedEarly{false};
    Router r;
    r.get("/pipe", [&](Request&, ResponseWriter& w) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Gets the write end by value and closes it when done. That close is the end of file that
        // lets streamFrom finish and return true.
        std::thread producer([out = fds[1]] {
            ::write(out, "abc", 3);
            std::this_thread::sleep_for(50ms);  // the pipe delivers in two parts apart in time
            ::write(out, "def", 3);
            ::close(out);
        });
        copiedAll = w.streamFrom(fds[0]);
        // Joined before the read end is closed, so the thread is done with the pipe, and because
        // destroying a joinable thread would end the process.
        producer.join();
        ::close(fds[0]);
    });
    r.get("/silent", [&](Request&, ResponseWriter& w) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Sends the head at once. No data follows, so without this the client would wait in vain
        // for the head it reads before leaving.
        w.startStream();
        // The write end stays open in this handler, so the pipe reports no end of file. Only the
        // client's leaving can end the call, and it then returns false.
        stoppedEarly = !w.streamFrom(fds[0]);  // nothing ever arrives
        ::close(fds[0]);
        ::close(fds[1]);
        pipeDone.open();
    });
    test::TestServer server(r.handler());
    auto res = request(server.port(), "GET", "/pipe");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "abcdef");
    EXPECT_TRUE(copiedAll.load());
    {
        // Lives only to the end of this block. Its destruction closes the socket, which is the
        // event the handler has to notice.
        Connection c(server.port());
        ASSERT_TRUE(c.sendRequest("GET", "/silent"));
        ASSERT_TRUE(c.readHead());
    }
    EXPECT_TRUE(pipeDone.wait());
    EXPECT_TRUE(stoppedEarly.load());
}

TEST(Server, ClientGoneIsSeenByAWaitingHandler) {
    Gate entered;
    Gate clientClosed;
    Gate handlerSawIt;
    Router r;
    r.get("/wait", [&](Request&, ResponseWriter& w) {
        entered.open();
        // The handler starts looking only after the client has closed, so it is caught while
        // waiting and not writing anything.
        clientClosed.wait();
        // Polls, since the news of the close may take a moment to arrive. The gate stays shut if 4
        // s pass without it.
        if (mavlet::test::waitUntil([&] { return w.clientGone(); }, 4s)) handlerSawIt.open();
    });
    test::TestServer server(r.handler());
    {
        Connection c(server.port());
        ASSERT_TRUE(c.sendRequest("GET", "/wait"));
        ASSERT_TRUE(entered.wait()) << "the request reaches its handler";
    }
    clientClosed.open();
    EXPECT_TRUE(handlerSawIt.wait());
}

TEST(Server, ShutdownLetsARequestInProgressFinish) {
    Gate started;
    Gate release;
    std::atomic<bool> finished{false};
    Router r;
    r.get("/slow", [&](Request&, ResponseWriter& w) {
        started.open();
        release.wait();
        w.writeText(200, "text/plain", "done");
        finished = true;
    });
    auto server = std::make_unique<test::TestServer>(r.handler());
    int port = server->port();
    Connection idle(port);
    // No route has this path, but the error reply leaves the connection open just as a normal one
    // would.
    ASSERT_TRUE(idle.sendRequest("GET", "/slow-not-routed"));
    ASSERT_TRUE(idle.readResponse());  // now idle on keep-alive

    Connection busy(port);
    ASSERT_TRUE(busy.sendRequest("GET", "/slow"));
    ASSERT_TRUE(started.wait());
    // Runs in its own thread because shutdown waits for the request in progress, and that request
    // ends only when this test opens the gate further down.
    std::thread stopper([&] { server->shutdown(10s); });
    // The idle connection is closed at once; new connections are refused.
    EXPECT_TRUE(idle.waitClosed(5s));
    // The listener closes in the accept loop, which shows no sign of it but the refusal tested here.
    std::this_thread::sleep_for(100ms);
    // Checked while the slow handler is still held, so new clients are refused during the shutdown
    // and not just after it.
    EXPECT_FALSE(request(port, "GET", "/other").has_value());
    release.open();
    auto res = busy.readResponse();
    // Joined before the next ASSERT. A failed one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    stopper.join();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "done");
    // The reply itself tells the client not to send another request on this connection.
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(server->serveReturnedOk());
}

TEST(Server, ShutdownCutsALongStreamAtTheGraceDeadline) {
    Gate streamEnded;
    std::atomic<int> sent{0};
    Router r;
    r.get("/forever", [&](Request&, ResponseWriter& w) {
        // Ends only when a write fails, so the grace period has to run out before this handler can
        // stop.
        while (w.writeChunk("x")) {
            ++sent;
            std::this_thread::sleep_for(10ms);  // a stream that lasts: one chunk every few ms
        }
        streamEnded.open();
    });
    auto server = std::make_unique<test::TestServer>(r.handler());
    Connection c(server->port());
    ASSERT_TRUE(c.sendRequest("GET", "/forever"));
    ASSERT_TRUE(c.readHead());
    ASSERT_EQ(c.readChunk(), "x");
    auto before = std::chrono::steady_clock::now();
    // Taken before the shutdown begins. A higher count afterwards shows that the stream was not
    // cut at once.
    int sentAtStart = sent.load();
    server->shutdown(300ms);
    auto took = std::chrono::steady_clock::now() - before;
    // The stream went on during the grace period, then was cut.
    EXPECT_GE(took, 250ms);
    EXPECT_GT(sent.load(), sentAtStart);
    EXPECT_TRUE(streamEnded.wait());
    std::optional<std::string> chunk;
    // Reads the chunks that were already on their way. The loop ends on an empty chunk, a regular
    // end, or on nullopt, a broken connection, and the check below tells the two apart.
    do {
        chunk = c.readChunk(2s);
    } while (chunk && !chunk->empty());
    EXPECT_EQ(chunk, std::nullopt);  // cut, not ended with the last chunk
}

}  // namespace
}  // namespace mavlet::http
