// The real binary under a flood of connections from a local process without
// the token: slow heads, idle and refused keep-alive connections and large
// unauthenticated bodies and token-free event streams held open, all at
// once. The browser's heartbeat and its token requests must still be
// answered, and the process must stay small.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "../http/http_client.h"
#include "platform/limits.h"
#include "support/server_process.h"

using namespace mavlet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSlowHeads = 600;
constexpr int kKeptAlive = 600;  // half answered, half refused with 401
constexpr int kBodies = 32;
constexpr int kEventStreams = 600;
const char* const kEventStreamRequest = "GET /api/ai/jobs/stream HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr size_t kBodyBytes = 60u << 20;
constexpr auto kFloodTime = 14s;  // past the head deadline, so slow heads are also cut by time
constexpr size_t kRSSCeilingKiB = 300u << 10;

int connectTo(int port) {
    int fd = http::test::connectLoopback(port);
    timeval sendLimit{1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Drops whatever the server sent; true when it closed the connection.
bool closedByServer(int fd) {
    char sink[4096];
    while (true) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR)) return true;
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) return true;
    }
}

// One attacking connection that comes back (once a second at most) whenever
// the server closes it.
struct Attacker {
    int fd = -1;
    std::string opening;  // sent on every (re)connect
    Clock::time_point lastLine;
    Clock::time_point lastConnect;
};

class Flood {
public:
    explicit Flood(int port) : port_(port) {}
    ~Flood() { stop(); }

    void start() {
        for (int i = 0; i < kSlowHeads; ++i) {
            heads_.push_back({-1, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n", {}, {}});
        }
        for (int i = 0; i < kKeptAlive; ++i) {
            // Answered without a token, or refused for the lack of one; both stay open.
            const char* target = i % 2 ? "/api/version" : "/api/ai/jobs/status";
            kept_.push_back({-1, std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", {}, {}});
        }
        // Token-free event streams, read and held as long as the server lets them.
        for (int i = 0; i < kEventStreams; ++i) streams_.push_back({-1, kEventStreamRequest, {}, {}});
        driver_ = std::thread([this] { drive(); });
        for (int i = 0; i < kBodies; ++i) uploaders_.emplace_back([this] { upload(); });
    }

    void stop() {
        stopping_ = true;
        if (driver_.joinable()) driver_.join();
        for (auto& t : uploaders_) t.join();
        uploaders_.clear();
        for (auto* group : {&heads_, &kept_, &streams_}) {
            for (Attacker& a : *group) {
                if (a.fd >= 0) ::close(a.fd);
                a.fd = -1;
            }
        }
    }

    int connects() const { return connects_.load(); }
    int peakOpen() const { return peakOpen_.load(); }
    int bodiesStarted() const { return bodiesStarted_.load(); }

private:
    // Keeps every attacker connected: slow heads send one more header line
    // every 5 s, the kept-alive ones sit after their reply, the streams read.
    void drive() {
        while (!stopping_) {
            int open = 0;
            for (auto* group : {&heads_, &kept_, &streams_}) {
                for (Attacker& a : *group) {
                    if (stopping_) return;
                    if (a.fd >= 0 && closedByServer(a.fd)) {
                        ::close(a.fd);
                        a.fd = -1;
                    }
                    if (a.fd < 0 && Clock::now() - a.lastConnect >= 1s && connects_.load() < kMaxConnects) reconnect(a);
                    if (a.fd >= 0 && group == &heads_ && Clock::now() - a.lastLine > 5s) {
                        if (sendAll(a.fd, "X-Slow: still typing\r\n")) a.lastLine = Clock::now();
                    }
                    open += a.fd >= 0;
                }
            }
            peakOpen_ = std::max(peakOpen_.load(), open);
            std::this_thread::sleep_for(200ms);  // the attackers' pace: part of the flood, not a wait
        }
    }

    void reconnect(Attacker& a) {
        a.lastConnect = Clock::now();
        a.fd = connectTo(port_);
        if (a.fd < 0) return;
        ++connects_;
        if (!sendAll(a.fd, a.opening)) {
            ::close(a.fd);
            a.fd = -1;
            return;
        }
        a.lastLine = Clock::now();
    }

    // Sends 60 MB bodies without a token, one after the other, as long as
    // the flood lasts (a few at most).
    void upload() {
        const std::string block(256 * 1024, '{');
        for (int attempt = 0; attempt < 4 && !stopping_; ++attempt) {
            int fd = connectTo(port_);
            if (fd < 0) continue;
            ++bodiesStarted_;
            const std::string head =
                "POST /api/import HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(kBodyBytes) + "\r\n\r\n";
            bool sending = sendAll(fd, head);
            for (size_t sent = 0; sending && sent < kBodyBytes && !stopping_; sent += block.size()) {
                sending = sendAll(fd, block);
            }
            ::close(fd);
        }
    }

    static constexpr int kMaxConnects = 20000;
    int port_;
    std::vector<Attacker> heads_, kept_, streams_;
    std::thread driver_;
    std::vector<std::thread> uploaders_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connects_{0}, peakOpen_{0}, bodiesStarted_{0};
};

struct Answer {
    int status = 0;
    std::chrono::milliseconds took{0};
};

// The start of the reply to a raw request: its head, and for a reply other
// than 200 its body too ("" when nothing came).
std::string replyStart(int port, const char* request) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    std::string reply;
    char buf[1024];
    auto complete = [&] {
        const size_t headEnd = reply.find("\r\n\r\n");
        if (headEnd == std::string::npos) return false;
        if (reply.rfind("HTTP/1.1 200", 0) == 0) return true;
        const size_t length = reply.find("Content-Length: ");
        return length != std::string::npos && reply.size() >= headEnd + 4 + std::stoul(reply.substr(length + 16));
    };
    if (sendAll(fd, request)) {
        pollfd p{fd, POLLIN, 0};
        while (!complete() && ::poll(&p, 1, 5000) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

Answer timedRequest(int port, const std::string& method, const std::string& target, const std::string& token) {
    const auto began = Clock::now();
    http::test::Connection c(port);
    Answer a;
    if (c.connected() && c.sendRequest(method, target, {"Authorization: Bearer " + token, "Connection: close"})) {
        if (auto r = c.readResponse(10s)) a.status = r->status;
    }
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    return a;
}

}  // namespace

TEST(Lockout, HeartbeatsAndTokenRequestsAreAnsweredThroughAFloodWithoutAToken) {
    std::signal(SIGPIPE, SIG_IGN);
    auto own = platform::RaiseOpenFileLimit();
    ASSERT_TRUE(own);
    if (*own < kSlowHeads + kKeptAlive + kBodies + kEventStreams + 200) {
        GTEST_SKIP() << "the hard open-file limit (" << *own << ") is too low for the client side";
    }
    test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string token = server.token();
    ASSERT_FALSE(token.empty());
    const size_t rssBefore = server.statusKiB("VmRSS");
    // The stream is served as one (so the held streams below are real ones).
    const std::string streamHead = replyStart(server.port(), kEventStreamRequest);
    EXPECT_EQ(streamHead.rfind("HTTP/1.1 200", 0), 0u) << streamHead;
    EXPECT_NE(streamHead.find("text/event-stream"), std::string::npos) << streamHead;

    Flood flood(server.port());
    flood.start();
    std::vector<Answer> beats, tokens;
    size_t peakRSS = 0;
    for (const auto until = Clock::now() + kFloodTime; Clock::now() < until;) {
        beats.push_back(timedRequest(server.port(), "POST", "/api/heartbeat", token));
        tokens.push_back(timedRequest(server.port(), "GET", "/api/auth/token", token));
        peakRSS = std::max(peakRSS, server.statusKiB("VmRSS"));
        std::this_thread::sleep_for(250ms);  // the user's pace during the flood: samples, not a wait
    }
    // The streams held by the flood leave no place for a further one.
    const std::string refusedStream = replyStart(server.port(), kEventStreamRequest);
    flood.stop();

    auto slowest = [](const std::vector<Answer>& answers) {
        std::chrono::milliseconds worst{0};
        for (const Answer& a : answers) worst = std::max(worst, a.took);
        return worst.count();
    };
    std::printf("flood: %d connects, %d open at the peak, %d bodies started\n", flood.connects(), flood.peakOpen(),
                flood.bodiesStarted());
    std::printf("heartbeats: %zu, slowest %lld ms; token requests: %zu, slowest %lld ms (target 1000 ms)\n",
                beats.size(), static_cast<long long>(slowest(beats)), tokens.size(),
                static_cast<long long>(slowest(tokens)));
    std::printf("RSS: %zu KiB before, %zu KiB at the peak (ceiling %zu KiB)\n", rssBefore, peakRSS, kRSSCeilingKiB);

    // The flood was larger than the connection cap the whole time.
    EXPECT_GT(flood.peakOpen(), 1000);
    EXPECT_GE(flood.bodiesStarted(), kBodies);
    for (const Answer& a : beats) EXPECT_EQ(a.status, 204);
    for (const Answer& a : tokens) EXPECT_EQ(a.status, 200);
    // Generous beside the 1 s target (a loaded two-core machine, a dropped
    // SYN retried after 1 s and 3 s must not flake); the figures above tell.
    EXPECT_LT(slowest(beats), 5000);
    EXPECT_LT(slowest(tokens), 5000);
    EXPECT_LT(peakRSS, kRSSCeilingKiB);
    EXPECT_EQ(refusedStream.rfind("HTTP/1.1 503", 0), 0u) << refusedStream;
    EXPECT_NE(refusedStream.find("too many event streams"), std::string::npos) << refusedStream;

    ASSERT_TRUE(server.running());
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}
