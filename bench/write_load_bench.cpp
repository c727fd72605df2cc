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
//                    [--binary PATH] [--mode writes|trash|memory]
//                    [--page N (500)] [--former PATH] [--rounds N (1)] [--cpus N]
//
// Target: every route's p99 under 100 ms. The program only reports.
//
// --mode trash: `items` trashed items, each with its file, a tag, a person
// and a marker; POST /api/trash/empty timed through the server (its progress
// polled from GET /api/tasks/progress) beside the floor, one DELETE of the
// same rows in one transaction on a copy of the same library. Target: within
// twice the floor.
//
// --mode memory: `clients` clients list random pages of `page` items
// (--page, 500) of GET /api/media for `seconds` over `items` items; the
// server's anonymous memory (RssAnon) after the start, idle (once 8 clients
// used it), at its peak during the load and 60 s after it, with the
// throughput, the load average and a digest of the first page: of the
// server as built, of a --former one (a build from before a change) in turns
// with it for --rounds rounds, and with MALLOC_ARENA_MAX=2 (the memory
// floor). The two servers run twice each: without a browser tab, and with a
// tab open from the start to the end, polling GET /api/tasks/progress every
// 2 s on its kept-alive connection as the web UI does. glibc makes up to 8 heap arenas per processor it sees, whatever
// taskset allows: --cpus N gives the servers the bound of a machine of N
// processors. Target: 60 s after the load within 1.5 times idle, the
// throughput not lower than the former server's, with the tab and without.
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
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "digest.h"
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
    std::string mode = "writes";
    int page = 500;      // the memory mode's page size
    std::string former;  // the memory mode's server to compare with
    int rounds = 1;
    int cpus = 0;  // glibc's arena bound of a machine of this many processors, for the servers
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) die("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--seconds")
            o.seconds = std::atoi(value.c_str());
        else if (flag == "--clients")
            o.clients = std::atoi(value.c_str());
        else if (flag == "--items")
            o.items = std::atoi(value.c_str());
        else if (flag == "--binary")
            o.binary = value;
        else if (flag == "--mode")
            o.mode = value;
        else if (flag == "--page")
            o.page = std::atoi(value.c_str());
        else if (flag == "--former")
            o.former = value;
        else if (flag == "--rounds")
            o.rounds = std::atoi(value.c_str());
        else if (flag == "--cpus")
            o.cpus = std::atoi(value.c_str());
        else
            die("unknown flag " + flag);
    }
    if (o.seconds <= 0 || o.clients <= 0 || o.items < 10 || o.page <= 0 || o.rounds <= 0 || o.cpus < 0 ||
        (o.mode != "writes" && o.mode != "trash" && o.mode != "memory")) {
        die("usage: write_load_bench [--seconds N] [--clients N] [--items N>=10] [--binary PATH] "
            "[--mode writes|trash|memory] [--page N] [--former PATH] [--rounds N] [--cpus N]");
    }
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
// before the start so the server finds them migrated; the same rows at
// every run, so replies can be compared.
void makeLibrary(const std::string& dataDir, int items) {
    fs::create_directories(dataDir);
    auto opened = mavlet::db::OpenTuned(dataDir, mavlet::config::DBTuning{});
    if (!opened) die(opened.error().message);
    mavlet::db::DB db = *opened;
    if (!mavlet::db::Migrate(*db)) die("migrate");
    auto st = db->Writer().WriteTx([&](mavlet::db::Connection& c) -> mavlet::Status {
        auto insert = c.Prepare(
            "INSERT INTO media (id, chiffre, original_name, media_type, path, rating, favorite, created_at) "
            "VALUES (?, ?, ?, 'video', ?, 0, 0, '2026-01-01T00:00:00Z')");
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
             return std::pair{std::string("/api/settings"), "{\"key\":\"bench_key_" + std::to_string(id % 50) +
                                                                "\",\"value\":\"" + std::to_string(id) + "\"}"};
         }},
        {"GET /api/auth/token (floor)", "GET", true,
         [](int, int, std::mt19937&) {
             return std::pair{std::string("/api/auth/token"), std::string()};
         }},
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
            if (fd_ < 0) {
                fd_ = connectTo(port_);
                ++connections_;
            }
            if (fd_ < 0) return 0;
            const int status = exchange(method, target, body);
            if (status > 0) return status;
            ::close(fd_);
            fd_ = -1;
        }
        return 0;
    }

    // The body of the last reply (a Content-Length reply's).
    const std::string& body() const { return body_; }
    // The connections opened so far (one while the server kept it alive).
    int connections() const { return connections_; }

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
        body_ = in.substr(headEnd + 4);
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
    int connections_ = 0;
    bool closeAfter_ = false;
    std::string body_;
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

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- emptying the trash ------------------------------------------------------

// `items` trashed items, each with its file under `mediaDir`, a tag, a person
// and a marker, as a library that used the trash for a while has them.
void makeTrashLibrary(const std::string& dataDir, const std::string& mediaDir, int items) {
    fs::create_directories(dataDir);
    fs::create_directories(mediaDir + "/trash");
    auto opened = mavlet::db::OpenTuned(dataDir, mavlet::config::DBTuning{});
    if (!opened) die(opened.error().message);
    mavlet::db::DB db = *opened;
    if (!mavlet::db::Migrate(*db)) die("migrate");
    auto st = db->Writer().WriteTx([&](mavlet::db::Connection& c) -> mavlet::Status {
        if (auto st = c.ExecScript("INSERT INTO tags (id, name) VALUES (1, 'Strand');"
                                   "INSERT INTO persons (id, name) VALUES (1, 'Anna')");
            !st) {
            return st;
        }
        const char* sql[] = {
            "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size, deleted_at) "
            "VALUES (?1, ?2, ?2, 'video', ?3, 16, strftime('%Y-%m-%dT%H:%M:%SZ','now'))",
            "INSERT INTO chiffre_registry (chiffre, media_id) VALUES (?2, ?1)",
            "INSERT INTO trash (media_id, original_path, auto_purge_at) VALUES (?1, ?3, '2099-01-01T00:00:00Z')",
            "INSERT INTO media_tags (media_id, tag_id) VALUES (?1, 1)",
            "INSERT INTO media_persons (media_id, person_id) VALUES (?1, 1)",
            "INSERT INTO markers (media_id, timestamp_start) VALUES (?1, 1.5)",
        };
        std::vector<mavlet::db::Statement> stmts;
        for (const char* q : sql) {
            auto stmt = c.Prepare(q);
            if (!stmt) return stmt.error();
            stmts.push_back(std::move(*stmt));
        }
        for (int i = 1; i <= items; ++i) {
            char chiffre[16];
            std::snprintf(chiffre, sizeof chiffre, "T%07d", i);
            const std::string path = "trash/" + std::string(chiffre) + ".mp4";
            std::ofstream(mediaDir + "/" + path) << "sixteen bytes..\n";
            for (auto& stmt : stmts) {
                stmt.bindAll(int64_t{i}, chiffre, path);
                if (auto r = stmt.step(); !r) return r.error();
                (void)stmt.reset();
            }
        }
        return mavlet::OkStatus();
    });
    if (!st) die(st.error().message);
    db->Close();
}

// The floor: the same rows deleted by one statement in one transaction.
double singleDeleteSeconds(const std::string& dataDir) {
    auto opened = mavlet::db::OpenTuned(dataDir, mavlet::config::DBTuning{});
    if (!opened) die(opened.error().message);
    const auto start = Clock::now();
    auto st = (*opened)->Writer().WriteTx([](mavlet::db::Connection& c) -> mavlet::Status {
        auto r = c.Exec("DELETE FROM media WHERE id IN (SELECT media_id FROM trash)");
        if (!r) return r.error();
        auto t = c.Exec("DELETE FROM trash");
        return t ? mavlet::OkStatus() : mavlet::Status(t.error());
    });
    const double took = secondsSince(start);
    if (!st) die(st.error().message);
    (*opened)->Close();
    return took;
}

int trashBench(const Options& opt, const std::string& dir) {
    const std::string media = dir + "/media";
    makeTrashLibrary(dir + "/data", media, opt.items);
    fs::create_directories(dir + "/floor");
    fs::copy_file(dir + "/data/mavlet.db", dir + "/floor/mavlet.db");
    const double floor = singleDeleteSeconds(dir + "/floor");
    fs::remove_all(dir + "/floor");

    mavlet::bench::ServerRun server(dir, opt.binary, {{"media_paths", {media}}});
    if (const std::string why = server.start(); !why.empty()) die(why);
    settle(server);
    std::atomic<bool> done{false};
    int64_t seenCurrent = 0, seenPolls = 0;
    std::thread poller([&] {
        Client client(server.port(), server.token());
        while (!done.load()) {
            if (client.call("GET", "/api/tasks/progress", "") == 200) {
                const auto tasks = nlohmann::json::parse(client.body(), nullptr, false);
                if (tasks.is_array()) {
                    for (const auto& t : tasks) {
                        if (t.value("type", "") != "trash") continue;
                        ++seenPolls;
                        seenCurrent = std::max<int64_t>(seenCurrent, t.value("current", int64_t{0}));
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    Client client(server.port(), server.token());
    const auto start = Clock::now();
    const int status = client.call("POST", "/api/trash/empty", "");
    const double took = secondsSince(start);
    done = true;
    poller.join();
    int64_t left = 0;
    for (const auto& e : fs::directory_iterator(media + "/trash")) left += e.is_regular_file();
    server.stop();
    int64_t rows = -1;
    if (auto opened = mavlet::db::OpenTuned(dir + "/data", mavlet::config::DBTuning{})) {
        if (auto n = (*opened)->QueryInt("SELECT COUNT(*) FROM media")) rows = n->value_or(-1);
        (*opened)->Close();
    }
    std::printf("write_load_bench: emptying a trash of %d items\n", opt.items);
    std::printf("POST /api/trash/empty   %8.2f s  (%.2fx the floor)  status %d, reply %s", took, took / floor, status,
                client.body().c_str());
    std::printf("  left: %lld media rows, %lld files; progress seen in %lld polls, up to %lld\n",
                static_cast<long long>(rows), static_cast<long long>(left), static_cast<long long>(seenPolls),
                static_cast<long long>(seenCurrent));
    std::printf("floor: one DELETE of the same rows in one transaction %8.2f s\n", floor);
    return 0;
}

// ---- memory after a burst of listings ----------------------------------------

struct MemoryRun {
    long startKB = 0, idleKB = 0, peakKB = 0, afterKB = 0;
    double perSecond = 0;
    int64_t failed = 0;
    bool tab = false;
    int tabPolls = 0, tabFailed = 0, tabConnections = 0;
    double loadBefore = 0, loadAfter = 0;  // the machine's one-minute load average
    std::string digest;                    // of the first page, to compare the servers' replies
};

double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// `clients` clients at once, each listing random pages until `stop` (or,
// with `pages`, that many each); the pages served and failed are counted.
void listPages(const Options& opt, const mavlet::bench::ServerRun& server, int clients, int pages,
               const std::atomic<bool>& stop, std::atomic<int64_t>& ok, std::atomic<int64_t>& failed) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Client client(server.port(), server.token());
            std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
            const int last = std::max(1, opt.items / opt.page);
            for (int n = 0; !stop.load() && (pages == 0 || n < pages); ++n) {
                const int offset = opt.page * static_cast<int>(rng() % static_cast<unsigned>(last));
                const int status = client.call(
                    "GET", "/api/media?limit=" + std::to_string(opt.page) + "&offset=" + std::to_string(offset), "");
                (status == 200 ? ok : failed)++;
            }
        });
    }
    for (auto& t : threads) t.join();  // the clients' connections are closed now
}

// An open tab of the web UI: polls the task list every 2 s on one kept-alive
// connection until destroyed.
class PollingTab {
public:
    PollingTab(const mavlet::bench::ServerRun& server, MemoryRun& run)
        : run_(run), client_(server.port(), server.token()), thread_([this] { poll(); }) {}
    ~PollingTab() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        run_.tabConnections = client_.connections();
    }

private:
    void poll() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            lock.unlock();
            const int status = client_.call("GET", "/api/tasks/progress", "");
            lock.lock();
            ++run_.tabPolls;
            if (status != 200) ++run_.tabFailed;
            wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; });
        }
    }

    MemoryRun& run_;
    Client client_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is in place
};

// Idle is taken twice: after the start, and after a few clients at once
// have used the server (its pool of database connections is then at the
// size it keeps), each once the heap was handed back (at most every 5 s).
// With `tab`, a polling tab is open from the start to the last figure.
MemoryRun memoryRun(const Options& opt, const std::string& dir, const std::string& binary,
                    const std::vector<std::string>& env, bool tab = false) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    makeLibrary(dir + "/data", opt.items);
    mavlet::bench::ServerRun server(dir, binary);
    if (const std::string why = server.start(env); !why.empty()) die(why);
    settle(server);
    MemoryRun run;
    run.tab = tab;
    std::optional<PollingTab> openTab;
    if (tab) openTab.emplace(server, run);
    {
        Client client(server.port(), server.token());
        const std::string first = "/api/media?limit=" + std::to_string(opt.page);
        if (client.call("GET", first, "") != 200) die(first + " failed");
        run.digest = mavlet::bench::Digest(client.body());
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));  // the start-up threads end
    run.startKB = server.statusKB("RssAnon");
    std::atomic<bool> stop{false};
    std::atomic<int64_t> ok{0}, failed{0};
    listPages(opt, server, 8, 2, stop, ok, failed);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    run.idleKB = server.statusKB("RssAnon");
    run.loadBefore = loadAverage();
    ok = 0;
    failed = 0;
    const auto start = Clock::now();
    std::thread load([&] { listPages(opt, server, opt.clients, 0, stop, ok, failed); });
    while (secondsSince(start) < opt.seconds) {
        run.peakKB = std::max(run.peakKB, server.statusKB("RssAnon"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    load.join();
    run.perSecond = static_cast<double>(ok.load()) / secondsSince(start);
    run.failed = failed.load();
    run.loadAfter = loadAverage();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    run.afterKB = server.statusKB("RssAnon");
    openTab.reset();
    server.stop();
    fs::remove_all(dir);
    return run;
}

void printRun(const std::string& name, const MemoryRun& r) {
    std::string tab = "no tab";
    if (r.tab) {
        tab = "tab open: " + std::to_string(r.tabPolls) + " polls, " + std::to_string(r.tabFailed) + " failed, " +
              std::to_string(r.tabConnections) + " connection(s)";
    }
    std::printf(
        "%-26s RssAnon after the start %5.1f MB, idle %5.1f MB, peak %6.1f MB, 60 s after %5.1f MB (%.2fx idle); "
        "%4.0f pages/s, %lld failed; load %.1f-%.1f; first page %s; %s\n",
        name.c_str(), r.startKB / 1024.0, r.idleKB / 1024.0, r.peakKB / 1024.0, r.afterKB / 1024.0,
        static_cast<double>(r.afterKB) / static_cast<double>(r.idleKB), r.perSecond, static_cast<long long>(r.failed),
        r.loadBefore, r.loadAfter, r.digest.c_str(), tab.c_str());
}

// The server as built and, with --former, a server built before a change,
// in turns for --rounds rounds, so a load that comes and goes on the machine
// falls on both; then the memory floor once.
int memoryBench(const Options& opt, const std::string& dir) {
    std::printf("write_load_bench: %d clients listing random pages of %d of GET /api/media for %d s on %d items\n",
                opt.clients, opt.page, opt.seconds, opt.items);
    std::vector<std::string> bound;
    if (opt.cpus > 0) {
        bound.push_back("MALLOC_ARENA_MAX=" + std::to_string(8 * opt.cpus));
        std::printf("servers run with glibc's arena bound for %d processors: %s\n", opt.cpus, bound[0].c_str());
    }
    for (int round = 1; round <= opt.rounds; ++round) {
        const std::string suffix = opt.rounds > 1 ? " (round " + std::to_string(round) + ")" : "";
        for (const bool tab : {false, true}) {
            printRun("server as built" + suffix, memoryRun(opt, dir + "/as-built", opt.binary, bound, tab));
            std::fflush(stdout);
            if (opt.former.empty()) continue;
            printRun("former server" + suffix, memoryRun(opt, dir + "/former", opt.former, bound, tab));
            std::fflush(stdout);
        }
    }
    printRun("floor: MALLOC_ARENA_MAX=2", memoryRun(opt, dir + "/floor", opt.binary, {"MALLOC_ARENA_MAX=2"}));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parseOptions(argc, argv);
    const mavlet::bench::ScratchDir scratch("write_load_bench");
    if (scratch.path().empty()) die("mkdtemp");
    const std::string& dir = scratch.path();
    if (opt.mode == "trash") return trashBench(opt, dir);
    if (opt.mode == "memory") return memoryBench(opt, dir);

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
                if (status == 200)
                    mine[r].millis.push_back(ms);
                else
                    ++mine[r].failed;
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
        std::printf("%-32s %7zu ok %5lld failed   p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms   (%s)\n", routes[r].name,
                    all.size(), static_cast<long long>(failed), percentile(all, 0.50), percentile(all, 0.99),
                    all.empty() ? 0.0 : all.back(), routes[r].floor ? "floor: no database" : "target p99 < 100 ms");
    }
    return 0;
}
