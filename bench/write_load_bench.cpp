// Drives the real server (a copy of the built binary in a fresh folder) over
// loopback with many clients at once, each sending single-item writes back to
// back on its own keep-alive connection, and prints p50, p99 and the maximum
// latency per write route:
//   PUT  /api/media/{id}/rating     POST /api/media/{id}/favorite
//   POST /api/bulk/rate (10 ids)    POST /api/media/{id}/tags
//   POST /api/settings
// The same clients also send GET /api/auth/token, an authenticated request
// that touches no database: its latency under the same load is the floor
// the writes are measured against (what HTTP, the middleware and the
// machine cost alone).
//
//   write_load_bench [--seconds N (5)] [--clients N (200)] [--items N (5000)]
//                    [--binary PATH]
//
// Target: every route's p99 under 100 ms. The program only reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "server_run.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "write_load_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Options {
    int seconds = 5;
    int clients = 200;
    int items = 5000;
    std::string binary = MAVLET_SERVER_BINARY;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) die("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--seconds") o.seconds = std::atoi(value.c_str());
        else if (flag == "--clients") o.clients = std::atoi(value.c_str());
        else if (flag == "--items") o.items = std::atoi(value.c_str());
        else if (flag == "--binary") o.binary = value;
        else die("unknown flag " + flag);
    }
    if (o.seconds <= 0 || o.clients <= 0 || o.items < 10) die("usage: write_load_bench [--seconds N] [--clients N] [--items N>=10] [--binary PATH]");
    return o;
}

// A loopback connection without Nagle's delay, so small requests go at once.
int connectTo(int port) {
    const int fd = mavlet::loopback::Connect(port);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The library the server opens: `items` media rows and one tag, written
// before the start so the server finds them migrated.
void makeLibrary(const std::string& dataDir, int items) {
    fs::create_directories(dataDir);
    auto opened = mavlet::db::OpenTuned(dataDir, mavlet::config::DBTuning{});
    if (!opened) die(opened.error().message);
    mavlet::db::DB db = *opened;
    if (!mavlet::db::Migrate(*db)) die("migrate");
    auto st = db->Transaction([&](mavlet::db::Connection& c) -> mavlet::Status {
        auto insert = c.Prepare(
            "INSERT INTO media (id, chiffre, original_name, media_type, path, rating, favorite) "
            "VALUES (?, ?, ?, 'video', ?, 0, 0)");
        if (!insert) return insert.error();
        for (int i = 1; i <= items; ++i) {
            char chiffre[16];
            std::snprintf(chiffre, sizeof chiffre, "L%07d", i);
            insert->bindAll(int64_t{i}, chiffre, std::string("clip ") + chiffre + ".mp4",
                            std::string(chiffre) + ".mp4");
            if (auto r = insert->step(); !r) return r.error();
            (void)insert->reset();
        }
        return c.ExecScript("INSERT INTO tags (id, name) VALUES (1, 'Strand')");
    });
    if (!st) die(st.error().message);
    db->Close();
}

// Waits (bounded) for the start-up pipeline (scan, thumbnails, trickplay,
// then the duplicate scan after its delay) to finish, so the load meets a
// server that does nothing else.
void settle(mavlet::bench::ServerRun& server) {
    if (server.waitForLog({"Scan error", "Thumbnail error", "Post-import duplicate scan complete",
                           "Post-import duplicate scan error", "Post-import duplicate scan:"},
                          std::chrono::seconds(120))) {
        return;
    }
    std::fprintf(stderr, "write_load_bench: the start-up work did not end within 120 s; measuring anyway\n");
}

struct Route {
    const char* name;
    const char* method;
    bool floor;  // the reference request, not a write
    // The target and body of one request on item `id` (1 .. items).
    std::function<std::pair<std::string, std::string>(int id, int items, std::mt19937& rng)> make;
};

std::vector<Route> writeRoutes() {
    return {
        {"PUT /api/media/{id}/rating", "PUT", false,
         [](int id, int, std::mt19937& rng) {
             return std::pair{"/api/media/" + std::to_string(id) + "/rating",
                              "{\"rating\":" + std::to_string(rng() % 6) + "}"};
         }},
        {"POST /api/media/{id}/favorite", "POST", false,
         [](int id, int, std::mt19937&) {
             return std::pair{"/api/media/" + std::to_string(id) + "/favorite", std::string("{}")};
         }},
        {"POST /api/bulk/rate (10 ids)", "POST", false,
         [](int id, int items, std::mt19937& rng) {
             std::string ids;
             for (int k = 0; k < 10; ++k) ids += (k ? "," : "") + std::to_string((id + k * 37) % items + 1);
             return std::pair{std::string("/api/bulk/rate"),
                              "{\"media_ids\":[" + ids + "],\"rating\":" + std::to_string(rng() % 6) + "}"};
         }},
        {"POST /api/media/{id}/tags", "POST", false,
         [](int id, int, std::mt19937&) {
             return std::pair{"/api/media/" + std::to_string(id) + "/tags", std::string("{\"tag_id\":1}")};
         }},
        {"POST /api/settings", "POST", false,
         [](int id, int, std::mt19937&) {
             return std::pair{std::string("/api/settings"),
                              "{\"key\":\"bench_key_" + std::to_string(id % 50) + "\",\"value\":\"" +
                                  std::to_string(id) + "\"}"};
         }},
        {"GET /api/auth/token (floor)", "GET", true,
         [](int, int, std::mt19937&) { return std::pair{std::string("/api/auth/token"), std::string()}; }},
    };
}

// One keep-alive connection; reconnects when the server closes it.
class Client {
public:
    Client(int port, std::string token) : port_(port), token_(std::move(token)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends one request and reads its whole reply; the status, or 0 on failure.
    int call(const char* method, const std::string& target, const std::string& body) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) fd_ = connectTo(port_);
            if (fd_ < 0) return 0;
            const int status = exchange(method, target, body);
            if (status > 0) return status;
            ::close(fd_);
            fd_ = -1;
        }
        return 0;
    }

private:
    int exchange(const char* method, const std::string& target, const std::string& body) {
        const std::string req = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
        std::string in;
        char buf[16384];
        size_t headEnd = std::string::npos;
        size_t need = 0;
        while (true) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            in.append(buf, static_cast<size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = in.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                const std::string head = in.substr(0, headEnd);
                std::string lower(head);
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                const size_t cl = lower.find("content-length:");
                need = headEnd + 4 + (cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 15, nullptr, 10));
                if (lower.find("connection: close") != std::string::npos) closeAfter_ = true;
            }
            if (in.size() >= need) break;
        }
        const int status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
        if (closeAfter_) {
            ::close(fd_);
            fd_ = -1;
            closeAfter_ = false;
        }
        return status;
    }

    int port_;
    std::string token_;
    int fd_ = -1;
    bool closeAfter_ = false;
};

struct Samples {
    std::vector<double> millis;
    int64_t failed = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parseOptions(argc, argv);
    char tmpl[] = "/tmp/write_load_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};

    makeLibrary(dir + "/data", opt.items);
    mavlet::bench::ServerRun server(dir, opt.binary);
    if (const std::string why = server.start(); !why.empty()) die(why);
    settle(server);

    const std::vector<Route> routes = writeRoutes();
    std::vector<std::vector<Samples>> perClient(static_cast<size_t>(opt.clients), std::vector<Samples>(routes.size()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < opt.clients; ++c) {
        threads.emplace_back([&, c] {
            Client client(server.port(), server.token());
            std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
            std::vector<Samples>& mine = perClient[static_cast<size_t>(c)];
            for (size_t turn = static_cast<size_t>(c); !stop.load(); ++turn) {
                const size_t r = turn % routes.size();
                const int id = static_cast<int>(rng() % static_cast<unsigned>(opt.items)) + 1;
                const auto [target, body] = routes[r].make(id, opt.items, rng);
                const auto start = Clock::now();
                const int status = client.call(routes[r].method, target, body);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (status == 200) mine[r].millis.push_back(ms);
                else ++mine[r].failed;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(opt.seconds));
    stop = true;
    for (auto& t : threads) t.join();
    server.stop();

    std::printf("write_load_bench: %d clients for %d s on %d items\n", opt.clients, opt.seconds, opt.items);
    for (size_t r = 0; r < routes.size(); ++r) {
        std::vector<double> all;
        int64_t failed = 0;
        for (const auto& client : perClient) {
            all.insert(all.end(), client[r].millis.begin(), client[r].millis.end());
            failed += client[r].failed;
        }
        std::sort(all.begin(), all.end());
        std::printf("%-32s %7zu ok %5lld failed   p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms   (%s)\n",
                    routes[r].name, all.size(), static_cast<long long>(failed), percentile(all, 0.50),
                    percentile(all, 0.99), all.empty() ? 0.0 : all.back(),
                    routes[r].floor ? "floor: no database" : "target p99 < 100 ms");
    }
    return 0;
}
