// The real binary in a temporary folder, talked to over a real socket.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "../http/http_client.h"
#include "platform/hash.h"
#include "platform/limits.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using mavlet::http::test::Connection;
using mavlet::http::test::Response;

namespace {

std::vector<std::string> authHeaders(const test::ServerProcess& server) {
    const std::string token = server.token();
    // With no token the header is left out, instead of sending "Bearer" with nothing behind it.
    if (token.empty()) return {};
    return {"Authorization: Bearer " + token};
}

std::optional<Response> get(const test::ServerProcess& server, const std::string& target,
                            std::vector<std::string> headers = {}, const std::string& method = "GET") {
    // The authorisation goes after the caller's headers. Tests that must appear without a token,
    // or with a cookie instead, call http::test::request directly.
    for (auto& h : authHeaders(server)) headers.push_back(h);
    return http::test::request(server.port(), method, target, headers);
}

void expectSecurityHeaders(const Response& r, const std::string& what) {
    // Non-fatal checks report every wrong header of a reply at once; the label tells which reply
    // it was.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(r.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()") << what;
}

}  // namespace

TEST(Server, StartsWithoutConfigAndServesTheBasics) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    // Only the owner may enter the data folder, and only the owner may read or write the database.
    EXPECT_EQ(test::modeOf(server.dataDir()), 0700);
    EXPECT_EQ(test::modeOf(server.dataDir() + "/mavlet.db"), 0600);

    auto version = get(server, "/api/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    // The body is compared whole, including key order and the final newline, so a new version or
    // licence date has to be changed here too.
    EXPECT_EQ(version->body, "{\"version\":\"2605.4\",\"eula_version\":\"1.0\",\"eula_date\":\"2026-04-11\"}\n");

    auto eula = get(server, "/api/eula");
    ASSERT_TRUE(eula);
    EXPECT_EQ(eula->status, 200);
    EXPECT_NE(eula->body.find("\"effective\":\"2026-04-11\""), std::string::npos);

    // No such file exists in the UI; a path outside /api falls back to the index page so that the
    // page's own routing can handle it.
    auto index = get(server, "/library/anything");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos);

    auto docs = get(server, "/api/docs/openapi.json");
    ASSERT_TRUE(docs);
    EXPECT_NE(docs->body.find("\"version\": \"2605.4\""), std::string::npos);
    // The template's marker must have been replaced everywhere, not just in the field checked
    // above.
    EXPECT_EQ(docs->body.find("{{VERSION}}"), std::string::npos);

    // The browser was pointed at the access URL.
    const std::string access = "http://localhost:" + std::to_string(server.port());
    // The browser call is recorded independently of the replies above, so it is polled for instead
    // of read once.
    EXPECT_TRUE(test::waitUntil([&] { return server.browserCalls().find(access) != std::string::npos; }))
        << server.browserCalls();

    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), 0);
    // The reason in brackets separates a signal from the idle watcher, which logs the same line
    // with "no browser clients".
    EXPECT_NE(server.stderrText().find("Shutting down gracefully (signal)..."), std::string::npos);
}

// Every page of the web UI, its files and the API documentation page carry
// a policy that runs only the server's own scripts; the documentation page's
// one inline script is named by its digest.
TEST(Server, TheWebUIsPagesRunOnlyTheirOwnScripts) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string rest = "; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
    const std::string own = "script-src 'self'" + rest;

    auto index = get(server, "/");
    ASSERT_TRUE(index);
    // The script's file name is read from the page, so the test needs no change when a UI build
    // renames it.
    const size_t src = index->body.find("src=\"/assets/");
    ASSERT_NE(src, std::string::npos) << index->body;
    // The 5 skips src=" and the length runs up to the next quote: src="/assets/a.js" yields
    // /assets/a.js.
    const std::string script = index->body.substr(src + 5, index->body.find('"', src + 5) - src - 5);
    // c_str() makes every element a const char*, as the braced list needs one common type; each is
    // then converted to a std::string.
    for (const std::string target : {"/", "/library/anything", "/settings?tab=ai", script.c_str()}) {
        auto page = get(server, target);
        ASSERT_TRUE(page) << target;
        EXPECT_EQ(page->status, 200) << target;
        EXPECT_EQ(page->header("Content-Security-Policy"), own) << target;
    }

    auto docs = get(server, "/api/docs");
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->status, 200);
    const std::string open = "<script>", close = "</script>";
    const size_t begin = docs->body.find(open);
    ASSERT_NE(begin, std::string::npos) << docs->body;
    const size_t end = docs->body.find(close, begin);
    // The digest covers the exact bytes between the tags, white space included, because that is
    // what a browser hashes before it runs an inline script.
    const std::string inlineScript = docs->body.substr(begin + open.size(), end - begin - open.size());
    EXPECT_EQ(docs->header("Content-Security-Policy"),
              "script-src 'self' 'sha256-" + platform::SHA256Base64(inlineScript) + "'" + rest);
    // The search starts after the first script, so a hit would be a second inline one that the
    // policy does not name.
    EXPECT_EQ(docs->body.find(open, end), std::string::npos) << "one inline script";
}

TEST(Server, RoutingErrorsAndSecurityHeadersOnEveryReply) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();

    auto notFound = get(server, "/api/no-such-route");
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->status, 404);
    EXPECT_EQ(notFound->body, "404 page not found\n");
    expectSecurityHeaders(*notFound, "404");

    // The path exists but not for this method: 405 with an Allow header, as opposed to the 404 of
    // an unknown path.
    auto wrongMethod = get(server, "/api/version", {}, "DELETE");
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 405);
    EXPECT_NE(wrongMethod->header("Allow").find("GET"), std::string::npos);
    expectSecurityHeaders(*wrongMethod, "405");
    // The token exchange sits on the root router beside the /api mount.
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        auto auth = get(server, "/api/auth", {}, method);
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth->status, 405) << method;
        // The exact list shows that GET and HEAD are all this path accepts.
        EXPECT_EQ(auth->header("Allow"), "GET, HEAD") << method;
    }

    // The face scanner is built at start-up and idle until asked.
    auto progress = get(server, "/api/face-scan/progress");
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->status, 200);
    EXPECT_EQ(progress->body, R"({"job_type":"face_scan","current":0,"total":0,"status":"idle","message":"",)"
                              R"("prefilter_processed":0,"prefilter_skipped":0})"
                              "\n");
    expectSecurityHeaders(*progress, "200");

    auto ok = get(server, "/api/version");
    ASSERT_TRUE(ok);
    expectSecurityHeaders(*ok, "200");

    // The last argument replaces the Host header. The request carries the valid token and is
    // refused all the same, so the host check does not yield to authorisation.
    auto foreign = http::test::request(server.port(), "GET", "/api/version", authHeaders(server), {}, "evil.example");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->body, "forbidden host\n");
    // The same check covers pages outside /api, and naming the server's real port does not make a
    // foreign host name acceptable.
    auto foreignPort =
        http::test::request(server.port(), "GET", "/", {}, {}, "attacker.example:" + std::to_string(server.port()));
    ASSERT_TRUE(foreignPort);
    EXPECT_EQ(foreignPort->status, 403);
    // Loopback names pass without a port or with a wrong one, so only the name counts. No token is
    // sent either: the version route is open.
    for (const char* host : {"127.0.0.1", "[::1]:9999", "localhost:1"}) {
        auto local = http::test::request(server.port(), "GET", "/api/version", {}, {}, host);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->status, 200) << host;
    }
}

TEST(Server, StaticTreesServeRangesAndNeverLeaveTheirFolder) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    // The trickplay tree: the start-up pipeline removes thumbnails and previews
    // that belong to no media row, and this test has none.
    test::writeFile(server.dataDir() + "/trickplay/12.jpg", "0123456789abcdef");

    auto whole = get(server, "/trickplay/12.jpg");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Content-Type"), "image/jpeg");
    EXPECT_EQ(whole->body, "0123456789abcdef");

    // Each byte of the file is its own offset in hexadecimal, so a shifted range shows at once.
    // Both ends are inclusive: 4-7 is four bytes, "4567", out of 16.
    auto range = get(server, "/trickplay/12.jpg", {"Range: bytes=4-7"});
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->header("Content-Range"), "bytes 4-7/16");
    EXPECT_EQ(range->body, "4567");

    // Sending back the server's own Last-Modified value says the copy is current, so the reply is
    // 304 and not the file.
    auto conditional = get(server, "/trickplay/12.jpg", {"If-Modified-Since: " + whole->header("Last-Modified")});
    ASSERT_TRUE(conditional);
    EXPECT_EQ(conditional->status, 304);

    auto missing = get(server, "/trickplay/13.jpg");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // Folders list nothing: no file name of a tree without a token leaks.
    std::filesystem::create_directories(server.dataDir() + "/trickplay/sub");
    // The nested folder is asked for with and without its final slash, since either spelling could
    // lead to a listing.
    for (const char* folder : {"/thumbs/", "/previews/", "/trickplay/", "/trickplay/sub", "/trickplay/sub/"}) {
        auto r = get(server, folder);
        ASSERT_TRUE(r) << folder;
        EXPECT_EQ(r->status, 404) << folder;
        EXPECT_EQ(r->body.find("12.jpg"), std::string::npos) << folder;
    }

    // The link's own path lies inside the tree while its target lies outside, so checking the
    // path's text alone would not stop it.
    std::filesystem::create_symlink(server.dataDir() + "/mavlet.db", server.dataDir() + "/trickplay/link.jpg");
    // The same climb is spelled in several ways: plain dots, %2f for the slash, %2e for the dots,
    // both together, and %5c for a backslash.
    for (const char* target :
         {"/thumbs/../mavlet.db", "/thumbs/..%2fmavlet.db", "/thumbs/%2e%2e/mavlet.db", "/thumbs/%2e%2e%2fmavlet.db",
          "/previews/..%5cmavlet.db", "/trickplay/link.jpg", "/trickplay/%2e%2e/%2e%2e/config.json"}) {
        auto r = get(server, target);
        ASSERT_TRUE(r) << target;
        // Any refusal will do, as the spellings may fail at different stages. The text looked for
        // next is how every SQLite database file begins.
        EXPECT_NE(r->status, 200) << target;
        EXPECT_EQ(r->body.find("SQLite format"), std::string::npos) << target;
    }
}

// A port whose next two are free as well (other tests' connections take
// ports of the same range).
int freePortRun() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int base = test::freePort();
        // Holding both ports at once proves them free. The blockers release them at the end of the
        // scope, so the result is a likely run of three and not a reservation.
        test::PortBlocker next(base + 1), after(base + 2);
        if (next.ok() && after.ok()) return base;
    }
    // After fifty tries one free port has to do; the caller asserts on the ports it really gets.
    return test::freePort();
}

TEST(Server, FallsBackToTheNextPortAndFailsWhenAllThreeAreTaken) {
    const int base = freePortRun();
    {
        // Held for the whole block, so the server finds its configured port taken.
        test::PortBlocker blocker(base);
        ASSERT_TRUE(blocker.ok());
        test::ServerProcess server("{\"port\": " + std::to_string(base) + "}");
        // The port in use will not be the configured one, so the test launches the process and
        // learns the port from its log.
        server.launch();
        // The server is up once it names the fallback port it bound: the next
        // one, or the one after if something else took the next meanwhile.
        const std::string fallback = "Using fallback port ";
        int bound = 0;
        (void)test::waitUntil([&] {  // the port is checked below
            const std::string log = server.stderrText();
            // atoi stops at the first character that is no digit, so "Using fallback port 5001
            // (original 5000" gives 5001. Until the line appears, bound stays 0 and the wait goes
            // on.
            if (auto at = log.find(fallback); at != std::string::npos)
                bound = std::atoi(log.c_str() + at + fallback.size());
            return bound != 0;
        });
        // Everything below is built from this port, so a wrong or missing one ends the test here.
        ASSERT_TRUE(bound == base + 1 || bound == base + 2) << server.stderrText();
        const std::string boundAccess = "Access: http://localhost:" + std::to_string(bound) + "?token=";
        // Checked below.
        (void)test::waitUntil([&] { return server.stderrText().find(boundAccess) != std::string::npos; });
        // Read again after the wait, because the copy taken inside the first wait may end before
        // the access line.
        const std::string log = server.stderrText();
        EXPECT_NE(log.find(boundAccess), std::string::npos) << log;
        EXPECT_NE(log.find("Port " + std::to_string(base) + " in use, trying " + std::to_string(base + 1) + "..."),
                  std::string::npos);
        EXPECT_NE(log.find("Using fallback port " + std::to_string(bound) + " (original " + std::to_string(base) +
                           " was in use)"),
                  std::string::npos);
        auto r = http::test::request(bound, "GET", "/api/version");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The fallback holds for this run alone: the configured port must still stand in the file.
        EXPECT_NE(test::readFile(server.dir() + "/config.json").find(std::to_string(base)), std::string::npos);
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 0);
    }
    // The first server has exited and its blocker is gone, so all three ports can now be taken by
    // the test itself.
    test::PortBlocker b0(base), b1(base + 1), b2(base + 2);
    ASSERT_TRUE(b0.ok() && b1.ok() && b2.ok());
    test::ServerProcess server("{\"port\": " + std::to_string(base) + "}");
    server.launch();
    // With nothing left to bind, the process ends by itself with code 1. For a base of 5000 the
    // message names 5000-5002.
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_NE(server.stderrText().find("Could not bind to ports " + std::to_string(base) + "-" +
                                       std::to_string(base + 2) + ": "),
              std::string::npos);
}

TEST(Server, ShutdownLetsARunningReplyFinish) {
    test::ServerProcess server(R"({"timeouts": {"shutdown_grace": 8}})");
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string big(8 << 20, 'x');
    test::writeFile(server.dataDir() + "/trickplay/1.jpg", big);

    Connection conn(server.port());
    // A small receive buffer keeps most of the 8 MiB on the server's side, so the reply is still
    // being sent when the signal comes.
    conn.setReceiveBuffer(16 * 1024);
    ASSERT_TRUE(conn.sendRequest("GET", "/trickplay/1.jpg"));
    // Having the head proves that the reply has begun; a signal sent earlier might meet a request
    // not yet accepted.
    auto head = conn.readHead();
    ASSERT_TRUE(head);
    server.signal(SIGTERM);
    // Read the rest at a steady pace that completes well inside the grace time.
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    while (body.size() < big.size()) {
        // Pieces of up to 512 KiB make at least 16 reads for 8 MiB, about 1.6 s of pauses. The
        // minimum keeps the last read from waiting for bytes beyond the body.
        auto chunk = conn.readBytes(std::min<size_t>(512 * 1024, big.size() - body.size()), 5s);
        ASSERT_TRUE(chunk) << "reply cut after " << body.size() << " bytes";
        body += *chunk;
        std::this_thread::sleep_for(100ms);  // a slow reader is what this test is about
    }
    EXPECT_EQ(body.size(), big.size());
    // The limit equals the configured grace time; a slower run would no longer show that the reply
    // finished within it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, AStalledStreamDoesNotHoldTheExitPastTheGraceTime) {
    test::ServerProcess server(R"({"timeouts": {"shutdown_grace": 2}})");
    ASSERT_TRUE(server.start()) << server.stderrText();
    // 64 MiB is far more than the socket buffers take, so sending stalls once the client stops
    // reading after the head.
    test::writeFile(server.dataDir() + "/trickplay/2.jpg", std::string(64 << 20, 'y'));

    Connection conn(server.port());
    conn.setReceiveBuffer(4096);
    ASSERT_TRUE(conn.sendRequest("GET", "/trickplay/2.jpg"));
    ASSERT_TRUE(conn.readHead());
    // Taken before the signal, so the whole shutdown is measured.
    const auto start = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(15s), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the stream was given its grace time and not cut at once; it lies
    // a little under the 2 s set above to allow for timing.
    EXPECT_GE(took, 1500ms);
    // The upper bound leaves room for a busy machine, yet is shorter than the 15 s wait, so a late
    // exit is reported with its time.
    EXPECT_LT(took, 8s);
}

TEST(Server, IdleWatcherEndsTheProcessOnlyWithoutHeartbeats) {
    test::ServerProcess idle(R"({"timeouts": {"auto_shutdown_idle": 2, "heartbeat_interval": 1}})");
    ASSERT_TRUE(idle.start()) << idle.stderrText();
    // No heartbeat is ever sent here, so the process must end without a signal, and with code 0
    // like any orderly stop.
    EXPECT_EQ(idle.waitExit(10s), 0);
    EXPECT_NE(idle.stderrText().find("Shutting down gracefully (no browser clients)..."), std::string::npos);

    test::ServerProcess alive(R"({"timeouts": {"auto_shutdown_idle": 2, "heartbeat_interval": 1}})");
    ASSERT_TRUE(alive.start()) << alive.stderrText();
    // Ten beats half a second apart keep each gap well under the 2 s limit, while the total
    // exceeds it. Without the resets the process would be gone before the loop ends.
    for (int i = 0; i < 10; ++i) {
        auto beat = get(alive, "/api/heartbeat", {}, "POST");
        ASSERT_TRUE(beat);
        EXPECT_EQ(beat->status, 204);
        std::this_thread::sleep_for(500ms);  // real time must pass: 5 s in all, past the idle limit of 2 s
    }
    EXPECT_TRUE(alive.running()) << "heartbeats keep the process alive";
    alive.signal(SIGTERM);
    EXPECT_EQ(alive.waitExit(), 0);
}

TEST(Server, OnlyAStartAfterACleanStopAnswersBeforeTheDatabaseCheck) {
    // The log phrase of a start that answers first and checks later; its presence or absence tells
    // the two kinds of start apart.
    const std::string deferred = "its quick check runs in the background";
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    EXPECT_EQ(server.stderrText().find(deferred), std::string::npos) << "a new database has no clean stop behind it";
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitExit(), 0);
    // The orderly stop leaves this marker file, which the next start relies on.
    EXPECT_TRUE(test::exists(server.dataDir() + "/mavlet.db.closed-cleanly")) << server.stderrText();

    // The same object is started again, so the second run finds the data folder and the marker of
    // the first.
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string log = server.stderrText();
    ASSERT_NE(log.find(deferred), std::string::npos) << log;
    // The marker is used up by the start. If it stayed, a crash of this run would look like a
    // clean stop to the next one.
    EXPECT_FALSE(test::exists(server.dataDir() + "/mavlet.db.closed-cleanly"));
    // SIGKILL cannot be caught, so the process has no chance to write the marker again.
    server.signal(SIGKILL);
    server.waitExit();

    ASSERT_TRUE(server.start()) << server.stderrText();
    log = server.stderrText();
    // The log may still hold the phrase of the second run. When its first and last positions
    // coincide, the third run has not added another.
    EXPECT_EQ(log.find(deferred), log.rfind(deferred)) << "a killed run is checked before the next one answers";
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, SecondSignalDuringShutdownIsIgnored) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    server.signal(SIGINT);
    // Sent at once, without waiting for the first to take effect, so it arrives while the shutdown
    // is under way.
    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), 0);
    const std::string log = server.stderrText();
    // Equal first and last positions mean that the line was not logged twice.
    EXPECT_EQ(log.find("Shutting down gracefully"), log.rfind("Shutting down gracefully"));
}

TEST(Server, TheTokenGuardsTheApiAndTravelsInTheAccessUrl) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string token = server.token();
    ASSERT_EQ(token.size(), 64u);

    // Sent without the helper, so it carries no token.
    auto refused = http::test::request(server.port(), "GET", "/api/settings");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, "{\"error\":\"unauthorized\"}\n");
    expectSecurityHeaders(*refused, "401");

    auto allowed = get(server, "/api/settings");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);

    // The exchange takes the token from the query and hands it back as a cookie, which the browser
    // then sends with later requests.
    auto exchange = http::test::request(server.port(), "GET", "/api/auth?token=" + token);
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->status, 200);
    EXPECT_NE(exchange->header("Set-Cookie").find("velko_token=" + token), std::string::npos);
    // The token was part of the request's URL just above, so a log that copied the full target
    // would show it.
    EXPECT_EQ(server.stdoutText().find(token), std::string::npos) << "the request log never shows the token";

    // The URL given to the browser carries the token, so the first page can make the exchange
    // without the user typing it.
    EXPECT_TRUE(test::waitUntil([&] { return server.browserCalls().find("?token=" + token) != std::string::npos; }))
        << server.browserCalls();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, EveryRouteThatReadsJSONRefusesABodyNestedTooDeeply) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string objects;
    // Two rounds would give {"a":{"a":1}}. Both bodies are well-formed JSON, so their depth is the
    // only reason to refuse them.
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    const std::string bodies[] = {std::string(100000, '[') + std::string(100000, ']'), objects};
    // Kept for the comparison at the end, which shows that the refused posts to this list stored
    // nothing.
    auto pennantsBefore = get(server, "/api/pennants");
    ASSERT_TRUE(pennantsBefore);
    // One route for each way a body is read: decoded into fields, taken whole,
    // read leniently (an unusable body counts as empty), and the import's own.
    const std::pair<const char*, const char*> routes[] = {
        {"POST", "/api/tags"},
        {"POST", "/api/collections"},
        {"POST", "/api/settings/batch"},
        {"PUT", "/api/media/1/overlay-layout"},
        {"POST", "/api/pennants"},
        {"POST", "/api/media/1/pennants"},
        {"POST", "/api/thumbnails/regenerate"},
        {"POST", "/api/ai/batch/parse-filenames"},
        {"POST", "/api/feedback"},
        {"POST", "/api/eula/accept"},
        {"POST", "/api/import"},
    };
    for (const auto& [method, path] : routes) {
        for (const std::string& body : bodies) {
            // The first five characters tell the bodies apart in a failure message: [[[[[ for the
            // arrays, {"a": for the objects.
            SCOPED_TRACE(std::string(method) + " " + path + " " + body.substr(0, 5));
            auto r = http::test::request(server.port(), method, path, authHeaders(server), body);
            ASSERT_TRUE(r);
            // The routes of media item 1 answer 400 as well, although a new database has no such
            // item: the body is judged before the item is looked up.
            EXPECT_EQ(r->status, 400);
            // One wording for every way of reading a body, including the lenient one, which must
            // not take this body for an empty one.
            EXPECT_EQ(r->body, "invalid json: nested deeper than 64 levels\n");
        }
    }
    auto pennants = get(server, "/api/pennants");
    ASSERT_TRUE(pennants);
    EXPECT_EQ(pennants->body, pennantsBefore->body);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, AHeaderTooLargeForTheParserIsRefusedAndTheProcessServesOn) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    // The oversized part is once the header's value and once its name. The requests are written
    // out as raw text to control every byte.
    for (const std::string& raw :
         {"GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(65534, 'A') + "\r\n\r\n",
          "GET /api/health HTTP/1.1\r\nHost: localhost\r\n" + std::string(65534, 'A') + ": b\r\n\r\n"}) {
        // Each request needs its own connection, because the server closes it after the refusal.
        Connection c(server.port());
        ASSERT_TRUE(c.send(raw));
        auto refused = c.readResponse();
        ASSERT_TRUE(refused) << server.stderrText();
        EXPECT_EQ(refused->status, 431);
        expectSecurityHeaders(*refused, "431");
        // After a header it could not take in, the server must not go on reading the same
        // connection as if a new request followed.
        EXPECT_TRUE(c.waitClosed(5s));
    }
    // A new connection must be served as usual, so the refusal has cost only the connection it was
    // sent on.
    auto health = get(server, "/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(server.running());
}

TEST(Server, HeartbeatsAreAnsweredWithAThousandIdleConnectionsUnderTheUsualFileLimit) {
    // The test itself holds the thousand client ends.
    auto own = platform::RaiseOpenFileLimit();
    ASSERT_TRUE(own);
    // A thousand sockets plus some room for the test's own files; a machine that cannot provide
    // that skips the test instead of failing it.
    if (*own < 1200) GTEST_SKIP() << "the hard open-file limit is too low for the client side";

    test::ServerProcess server;
    // Set before start(), as the limit has to be in place for the process being launched. With
    // 1000 silent connections, 1024 leaves just 24 descriptors for everything else.
    server.setOpenFileLimit(1024);
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        // The connection stays open without a request, so it occupies a descriptor on the server
        // for as long as it is kept.
        int fd = http::test::connectLoopback(server.port());  // and then says nothing
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // Several rounds show that the replies keep coming while the idle connections stay open, and
    // not just once.
    for (int round = 0; round < 3; ++round) {
        auto beat = get(server, "/api/heartbeat", {}, "POST");
        ASSERT_TRUE(beat) << server.stderrText();
        EXPECT_EQ(beat->status, 204);
        auto health = get(server, "/api/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stderrText().find("Too many open files"), std::string::npos) << server.stderrText();
    // These are bare descriptors without an owner, so they are closed by hand; this also frees the
    // server before it is told to stop.
    for (int fd : idle) ::close(fd);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, WritesFromAPageOnAnotherLocalPortAreRefused) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string token = server.token();
    const std::string own = "Origin: http://localhost:" + std::to_string(server.port());
    // The cookie of GET /api/auth goes along with a same-site page's request.
    const std::string cookie = "Cookie: velko_token=" + token;

    // A plain-text POST is one a browser sends across origins without asking first, so the server
    // itself has to refuse it. The cookie is valid; only the port in Origin differs.
    auto foreign = http::test::request(server.port(), "POST", "/api/auth/rotate-token",
                                       {cookie, "Origin: http://localhost:3000", "Content-Type: text/plain"}, "x");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->body, "forbidden origin\n");
    expectSecurityHeaders(*foreign, "403");
    // Sec-Fetch-Site is enough on its own: this request has no Origin header at all.
    auto fetchSite =
        http::test::request(server.port(), "POST", "/api/auth/rotate-token", {cookie, "Sec-Fetch-Site: same-site"});
    ASSERT_TRUE(fetchSite);
    EXPECT_EQ(fetchSite->status, 403);

    // A refusal must come before the handler runs, so the old token has to be valid still; the
    // helper authorises with it.
    auto current = get(server, "/api/auth/token");
    ASSERT_TRUE(current);
    EXPECT_NE(current->body.find(token), std::string::npos) << "the token was not rotated";

    // The same cookie with the server's own origin succeeds, which shows that the refusals above
    // were due to the origin and not to the cookie.
    auto fromOwnPage = http::test::request(server.port(), "POST", "/api/auth/rotate-token", {cookie, own});
    ASSERT_TRUE(fromOwnPage);
    EXPECT_EQ(fromOwnPage->status, 200);
}

TEST(Server, ApiReadsFromAPageOnAnotherLocalPortAreRefused) {
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = "Cookie: velko_token=" + server.token();
    // Without the header name here, since it serves as a value in the list of accepted requests
    // below.
    const std::string own = "http://localhost:" + std::to_string(server.port());
    // An <img> or fetch() on another local port carries the Lax cookie.
    for (const char* target : {"/api/ai/models/download/clip", "/api/update/check", "/api/support-report",
                               "/api/ai/models/ollama", "/api/health", "/api/auth/token"}) {
        // Each set carries a valid cookie and a single sign of a foreign page, so each sign is
        // shown to suffice by itself.
        for (const std::vector<std::string>& from :
             {std::vector<std::string>{cookie, "Sec-Fetch-Site: same-site"},
              std::vector<std::string>{cookie, "Sec-Fetch-Site: cross-site"},
              std::vector<std::string>{cookie, "Origin: http://localhost:3000"}}) {
            auto r = http::test::request(server.port(), "GET", target, from);
            ASSERT_TRUE(r) << target;
            // /api/health is in the list too: it is open without a token, as shown further down,
            // yet refused when the request is marked as foreign.
            EXPECT_EQ(r->status, 403) << target << " " << from.back();
            EXPECT_EQ(r->body, "forbidden origin\n") << target;
        }
    }
    // The server's own page, the address bar and API clients are served.
    for (const std::vector<std::string>& from :
         {std::vector<std::string>{cookie, "Sec-Fetch-Site: same-origin"},
          std::vector<std::string>{cookie, "Sec-Fetch-Site: same-origin", "Origin: " + own},
          std::vector<std::string>{cookie, "Sec-Fetch-Site: none"}, std::vector<std::string>{cookie}}) {
        auto r = http::test::request(server.port(), "GET", "/api/auth/token", from);
        ASSERT_TRUE(r);
        // The last header is the one that sets the case apart. The final set has the cookie alone:
        // a client that sends neither header is not taken for a foreign page.
        EXPECT_EQ(r->status, 200) << from.back();
    }
    // External players send neither header and need no token.
    test::writeFile(server.dataDir() + "/trickplay/12.jpg", "jpeg");
    // Neither a cookie nor a token goes along, so a 401 here would mean that the route asks for
    // authorisation.
    auto stream = http::test::request(server.port(), "GET", "/api/media/1/stream");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->status, 404);  // no such item, but not refused
    auto health = http::test::request(server.port(), "GET", "/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // Files outside the API stay open to pages of any origin.
    auto sprite = http::test::request(server.port(), "GET", "/trickplay/12.jpg", {"Sec-Fetch-Site: cross-site"});
    ASSERT_TRUE(sprite);
    // The same Sec-Fetch-Site value led to a 403 on the API routes above, so the origin check
    // covers /api reads and not this tree.
    EXPECT_EQ(sprite->status, 200);
}
