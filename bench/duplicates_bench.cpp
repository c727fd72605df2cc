// Times the duplicate scan on synthetic libraries: the candidate scan on
// three sizes up to `rows` (a tenth, about a third, all), each the fastest
// of three runs, with the growth between them beside n log n; the insert of the pairs in rows per second
// beside a floor (one single-row prepared INSERT in one transaction); the
// manual scan as POST /api/duplicates/scan runs it, in process and through
// the real server (a copy of the built binary on the same library, timed
// from the request until the scan logs its end); and on 3,000 rows the
// literal per-pair scan (one existence query and the level chain per pair)
// beside the candidate scan, comparing what both record.
//
//   duplicates_bench [rows (100000)] [literal_rows (3000)] [server binary]
//
//   duplicates_bench --list [pairs (1000000)] [server binary]
//
// The second form times GET /api/duplicates through the real server over a
// library of 100,000 items and `pairs` pairs, each item paired with its ten
// next neighbours: the time, the bytes and the digest of the whole list and
// the server's resident memory before and at its peak during the reply,
// beside the floor, the bare query of the listing stepped through in
// process; then windows of the set order (the first read after a pair
// changed, then reads of the order once built, the count) beside the floor
// of the first read, the plain read of all the open pairs in order in
// process, with the memory before, at the peak and settled. Then the
// Curation page's reading over 1,268 near-identical items joined by all
// their 803,278 pairs beside sets of three items up to `pairs` open pairs:
// when its first set is whole and when a page of 20 sets is, first after the
// start (the pairs as read afresh) and again, at level 2 and at all levels,
// and the count after a change, beside the same floor. The load of the
// machine is printed at the start and the end.
//
// Targets: the manual scan of 100,000 items under 5 s through the route,
// inserts at 500,000 rows per second or more, growth no worse than n log n;
// the whole list within 1.5 times its query and under 50 MB of memory
// growth; at a million open pairs a window and the count within 150 ms once
// the order is built, the first read after a change within 1.5 times the
// plain read in order, the first set of the Curation page, however large,
// within 2 s, and the memory settled within 100 MB of before.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "duplicates/duplicates.h"
#include "server_run.h"
#include "support/loopback.h"

using namespace mavlet;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string hex64(std::mt19937_64& rng) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 64; ++i) out += digits[rng() % 16];
    return out;
}

const char* kWords[] = {"Urlaub",  "Strand",  "Geburtstag", "Hochzeit", "Berge",  "Familie",
                        "Ausflug", "Konzert", "Garten",     "Schnee",   "Sommer", "Winter",
                        "Party",   "Hund",    "Katze",      "Oma",      "Paris",  "Rom"};

// Synthetic live media with planted neighbours of every level.
std::vector<duplicates::MediaEntry> syntheticLibrary(int rows, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<duplicates::MediaEntry> items;
    int cameraLeft = 0, cameraNumber = 0;
    std::string cameraDay;
    for (int i = 0; i < rows; ++i) {
        duplicates::MediaEntry e;
        e.id = i + 1;
        const duplicates::MediaEntry* prev = items.empty() ? nullptr : &items[pick(items.size())];
        const bool photo = chance(0.4);
        e.duration = photo ? 0 : 1 + static_cast<double>(rng() % 360000) / 100;
        e.fileSize = 100000 + static_cast<int64_t>(rng() % 4000000000ULL);
        e.fileHash = hex64(rng);
        e.phash = static_cast<int64_t>(rng());
        if (prev && chance(0.01)) e.fileHash = prev->fileHash;
        if (prev && chance(0.03)) {
            e.fileSize = prev->fileSize;
            e.duration = prev->duration + static_cast<double>(rng() % 150) / 100;
        }
        if (prev && prev->phash && chance(0.05)) {
            uint64_t h = static_cast<uint64_t>(*prev->phash);
            for (size_t flips = pick(13); flips > 0; --flips) h ^= 1ULL << pick(64);
            e.phash = static_cast<int64_t>(h);
        }
        if (chance(0.05)) e.phash.reset();
        // Names: camera runs, words, and case or one-edit variants.
        if (cameraLeft == 0 && chance(0.01)) {
            cameraLeft = 20 + static_cast<int>(pick(400));
            char day[16];
            std::snprintf(day, sizeof day, "2024%02d%02d", 1 + static_cast<int>(pick(12)),
                          1 + static_cast<int>(pick(28)));
            cameraDay = day;
            cameraNumber = static_cast<int>(pick(5000));
        }
        if (cameraLeft > 0) {
            --cameraLeft;
            e.originalName = "IMG_" + cameraDay + "_" + std::to_string(1000 + cameraNumber++);
        } else if (prev && chance(0.03)) {
            e.originalName = prev->originalName;
            for (auto& c : e.originalName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (prev && !prev->originalName.empty() && chance(0.03)) {
            e.originalName = prev->originalName;
            e.originalName[pick(e.originalName.size())] = static_cast<char>('a' + pick(26));
        } else {
            e.originalName = std::string(kWords[pick(std::size(kWords))]) + " " + kWords[pick(std::size(kWords))] +
                             " " + std::to_string(rng() % 100000);
        }
        items.push_back(std::move(e));
    }
    return items;
}

db::DB openLibrary(const std::string& dir, const std::vector<duplicates::MediaEntry>& items) {
    std::filesystem::create_directories(dir);
    auto opened = db::OpenTuned(dir, config::DBTuning{});
    if (!opened || !db::Migrate(**opened)) {
        std::fprintf(stderr, "cannot open the database in %s\n", dir.c_str());
        std::exit(1);
    }
    db::DB database = *opened;
    Status st = database->Writer().WriteTx([&](db::Connection& c) -> Status {
        auto stmt = c.Prepare(
            "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size, duration_seconds, phash, "
            "file_hash, thumb_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!stmt) return stmt.error();
        for (const auto& e : items) {
            // A pHash comes from a thumbnail: items with one name it.
            std::optional<std::string> thumb;
            if (e.phash) thumb = "t" + std::to_string(e.id) + ".jpg";
            stmt->bindAll(e.id, "C" + std::to_string(1000000 + e.id), e.originalName,
                          e.duration > 0 ? "video" : "photo", "f" + std::to_string(e.id), e.fileSize, e.duration,
                          e.phash, e.fileHash, thumb);
            if (auto r = stmt->step(); !r) return r.error();
            if (Status r = stmt->reset(); !r) return r;
        }
        // Pairs decided earlier, some in reverse order.
        for (size_t i = 0; i + 7 < items.size(); i += 97) {
            auto r = c.Exec(
                "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) "
                "VALUES (?, ?, 5, 0.9, 'skipped')",
                items[i + 7].id, items[i].id);
            if (!r) return r.error();
        }
        return OkStatus();
    });
    if (!st) {
        std::fprintf(stderr, "filling failed: %s\n", st.error().message.c_str());
        std::exit(1);
    }
    return database;
}

std::vector<duplicates::Pair> recordedPairs(db::Database& database) {
    std::vector<duplicates::Pair> out;
    (void)database.Query(
        "SELECT media_id_a, media_id_b, detection_level, similarity FROM duplicates WHERE status = 'open' ORDER BY id",
        [&](const db::Row& r) {
            out.push_back({r.int64(0), r.int64(1), static_cast<int>(r.int64(2)), r.real(3)});
        });
    return out;
}

struct ScanTimes {
    double total = 0, load = 0, loadPairs = 0, find = 0, insert = 0;
    size_t pairs = 0;
    std::array<int, 6> perLevel{};
};

// The candidate scan as the manual scan runs it on stored hashes.
ScanTimes candidateScan(db::DB database) {
    ScanTimes times;
    const auto start = Clock::now();
    auto t = Clock::now();
    auto items = duplicates::LoadLiveMedia(*database);
    times.load = secondsSince(t);
    t = Clock::now();
    auto recorded = duplicates::LoadRecordedPairs(*database);
    times.loadPairs = secondsSince(t);
    t = Clock::now();
    const auto pairs = duplicates::FindPairs(*items, *recorded, duplicates::Levels::All);
    times.find = secondsSince(t);
    t = Clock::now();
    duplicates::RecordPairs(*database, pairs);
    times.insert = secondsSince(t);
    times.total = secondsSince(start);
    times.pairs = pairs.size();
    for (const auto& p : pairs) ++times.perLevel[static_cast<size_t>(p.level)];
    return times;
}

void printScan(const ScanTimes& t) {
    std::printf("  load %.3f s, recorded pairs %.3f s, candidates and chain %.3f s, insert %.3f s\n", t.load,
                t.loadPairs, t.find, t.insert);
    std::printf("  pairs: %zu (level 0: %d, 1: %d, 2: %d, 3: %d, 4: %d, 5: %d)\n", t.pairs, t.perLevel[0],
                t.perLevel[1], t.perLevel[2], t.perLevel[3], t.perLevel[4], t.perLevel[5]);
}

// This machine's speed wanders by half from minute to minute, so each size
// is scanned kRuns times, each on a fresh copy of its library, and each phase
// counts at its fastest run.
constexpr int kRuns = 3;

// The floor of the insert: the same pairs through one single-row prepared
// INSERT in one transaction, into a fresh library of the same items.
double plainInsertSeconds(db::Database& database, const std::vector<duplicates::Pair>& pairs) {
    const auto start = Clock::now();
    Status st = database.Writer().WriteTx([&](db::Connection& c) -> Status {
        auto stmt = c.Prepare(
            "INSERT OR IGNORE INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) "
            "VALUES (?, ?, ?, ?, 'open')");
        if (!stmt) return stmt.error();
        for (const auto& p : pairs) {
            stmt->bindAll(p.a, p.b, p.level, p.similarity);
            if (auto r = stmt->step(); !r) return r.error();
            if (Status r = stmt->reset(); !r) return r;
        }
        return OkStatus();
    });
    if (!st) std::fprintf(stderr, "plain insert: %s\n", st.error().message.c_str());
    return secondsSince(start);
}

// The scan as the loop over every pair does it.
double literalScan(db::DB database) {
    const auto start = Clock::now();
    auto items = duplicates::LoadLiveMedia(*database);
    auto lease = database->Acquire();
    auto exists = (*lease)->Prepare(
        "SELECT 1 FROM duplicates WHERE min(media_id_a, media_id_b) = ? AND max(media_id_a, media_id_b) = ?");
    auto insert = (*lease)->Prepare(
        "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) VALUES (?, ?, ?, ?, "
        "'open')");
    for (size_t i = 0; i < items->size(); ++i) {
        for (size_t j = i + 1; j < items->size(); ++j) {
            const auto& a = (*items)[i];
            const auto& b = (*items)[j];
            exists->bindAll(std::min(a.id, b.id), std::max(a.id, b.id));
            auto stepped = exists->step();
            const bool found = stepped && *stepped;
            (void)exists->reset();
            if (found) continue;
            if (auto p = duplicates::TestPair(a, b, duplicates::Levels::All)) {
                insert->bindAll(p->a, p->b, p->level, p->similarity);
                (void)insert->step();
                (void)insert->reset();
            }
        }
    }
    return secondsSince(start);
}

// The status of an authenticated POST without a body, or 0.
int postWithoutBody(const bench::ServerRun& server, const std::string& target) {
    const int fd = loopback::Connect(server.port());
    if (fd < 0) return 0;
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                server.token() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// POST /api/duplicates/scan on the real server over the library, from the
// request until the scan logs its end, once the start-up work (whose last
// step is the post-import duplicate scan) is over; -1 on failure.
double routeScanSeconds(const std::string& dir, const std::string& binary,
                        const std::vector<duplicates::MediaEntry>& items) {
    openLibrary(dir + "/data", items)->Close();
    bench::ServerRun server(dir, binary);
    if (const std::string why = server.start(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return -1;
    }
    if (!server.waitForLog({"Post-import duplicate scan"}, std::chrono::minutes(3))) return -1;
    const size_t from = server.logText().size();
    const auto start = Clock::now();
    if (postWithoutBody(server, "/api/duplicates/scan") != 200) return -1;
    if (!server.waitForLog({"Duplicate scan complete"}, std::chrono::minutes(10), from)) return -1;
    return secondsSince(start);
}

constexpr int kListItems = 100000;

// 100,000 items and `pairs` distinct open pairs among them (a few decided).
void fillListLibrary(const std::string& dir, int pairs) {
    std::filesystem::create_directories(dir);
    auto opened = db::OpenTuned(dir, config::DBTuning{});
    if (!opened || !db::Migrate(**opened)) {
        std::fprintf(stderr, "cannot open the database in %s\n", dir.c_str());
        std::exit(1);
    }
    db::DB database = *opened;
    std::mt19937_64 rng(11);
    Status st = database->Writer().WriteTx([&](db::Connection& c) -> Status {
        auto media = c.Prepare(
            "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size, thumb_path) "
            "VALUES (?, ?, ?, 'video', ?, ?, ?)");
        if (!media) return media.error();
        for (int i = 1; i <= kListItems; ++i) {
            media->bindAll(int64_t{i}, "C" + std::to_string(1000000 + i),
                           std::string(kWords[rng() % std::size(kWords)]) + " " + hex64(rng).substr(0, 12),
                           "f" + std::to_string(i) + ".mp4", static_cast<int64_t>(100000 + rng() % 4000000000ULL),
                           i % 10 == 0 ? std::optional<std::string>() : "thumbs/" + std::to_string(i) + ".jpg");
            if (auto r = media->step(); !r) return r.error();
            if (Status r = media->reset(); !r) return r;
        }
        auto pair = c.Prepare(
            "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) VALUES (?, ?, ?, ?, ?)");
        if (!pair) return pair.error();
        for (int i = 0; i < pairs; ++i) {
            const int64_t a = i % kListItems, offset = i / kListItems + 1;
            pair->bindAll(a + 1, (a + offset) % kListItems + 1, static_cast<int64_t>(rng() % 6),
                          static_cast<double>(rng() % 100001) / 100000, i % 50 == 0 ? "skipped" : "open");
            if (auto r = pair->step(); !r) return r.error();
            if (Status r = pair->reset(); !r) return r;
        }
        return OkStatus();
    });
    if (!st) {
        std::fprintf(stderr, "filling failed: %s\n", st.error().message.c_str());
        std::exit(1);
    }
    database->Close();
}

volatile size_t listSink = 0;

// The listing's query stepped through with every column read.
double bareListQuery(db::Database& database, size_t& rows) {
    const auto start = Clock::now();
    rows = 0;
    size_t bytes = 0;
    Status st = database.Query(
        "SELECT d.id, d.media_id_a, d.media_id_b, d.detection_level, d.similarity, d.status, "
        "a.original_name, a.thumb_path, a.file_size, b.original_name, b.thumb_path, b.file_size "
        "FROM duplicates d LEFT JOIN media a ON a.id = d.media_id_a LEFT JOIN media b ON b.id = d.media_id_b "
        "WHERE d.status = ? ORDER BY d.similarity DESC",
        [&](const db::Row& r) {
            ++rows;
            bytes += static_cast<size_t>(r.int64(0) + r.int64(1) + r.int64(2) + r.int64(3) + r.int64(8) + r.int64(11));
            bytes += static_cast<size_t>(r.real(4));
            for (int col : {5, 6, 7, 9, 10}) bytes += r.text(col).size();
        },
        "open");
    if (!st) std::fprintf(stderr, "bare query: %s\n", st.error().message.c_str());
    listSink = bytes;  // the reads are not optimised away
    return secondsSince(start);
}

struct ListReply {
    int status = 0;
    size_t bytes = 0;
    uint64_t digest = 1469598103934665603ULL;  // FNV-1a of the body
    size_t rows = 0;                           // objects in the array
    std::string totalCount;                    // the X-Total-Count header
    std::string body;                          // kept only when asked for
    bool keepBody = false;
};

// The body as it arrives: chunked or plain, digested piece by piece, so the
// client's own work stays small beside the server's.
class BodyReader {
public:
    explicit BodyReader(ListReply& out) : out_(out) {}

    void headers(const std::string& head) {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
        if (const size_t at = lower.find("\r\nx-total-count: "); at != std::string::npos) {
            const size_t from = at + 17;
            out_.totalCount = head.substr(from, head.find("\r\n", from) - from);
        }
    }

    // Takes the next bytes after the headers.
    void feed(const char* data, size_t n) {
        if (!chunked_) return digest(data, n);
        pending_.append(data, n);
        size_t at = 0;
        while (!ended_) {
            if (left_ > 0) {
                const size_t take = std::min(left_, pending_.size() - at);
                if (take == 0) break;
                digest(pending_.data() + at, take);
                at += take;
                left_ -= take;
                if (left_ == 0) skipCRLF_ = true;
                continue;
            }
            const size_t eol = pending_.find("\r\n", at);
            if (eol == std::string::npos) break;
            if (skipCRLF_) {  // the CRLF that ends a chunk's data
                skipCRLF_ = false;
                at = eol + 2;
                continue;
            }
            left_ = std::strtoul(pending_.c_str() + at, nullptr, 16);
            at = eol + 2;
            if (left_ == 0) ended_ = true;
        }
        pending_.erase(0, at);
    }

private:
    void digest(const char* data, size_t n) {
        out_.bytes += n;
        if (out_.keepBody) out_.body.append(data, n);
        for (size_t i = 0; i < n; ++i) {
            out_.digest = (out_.digest ^ static_cast<unsigned char>(data[i])) * 1099511628211ULL;
            if (data[i] == '{') ++out_.rows;
        }
    }

    ListReply& out_;
    bool chunked_ = false, skipCRLF_ = false, ended_ = false;
    size_t left_ = 0;
    std::string pending_;
};

// GET `target` on its own connection, the body decoded and digested (and
// kept, when asked for).
ListReply getList(const bench::ServerRun& server, const std::string& target = "/api/duplicates",
                  bool keepBody = false) {
    ListReply out;
    out.keepBody = keepBody;
    const int fd = loopback::Connect(server.port());
    if (fd < 0) return out;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                server.token() + "\r\nConnection: close\r\n\r\n";
    BodyReader body(out);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::vector<char> buf(1 << 20);
        std::string head;
        bool inBody = false;
        for (ssize_t got; (got = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
            if (inBody) {
                body.feed(buf.data(), static_cast<size_t>(got));
                continue;
            }
            head.append(buf.data(), static_cast<size_t>(got));
            const size_t headEnd = head.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            inBody = true;
            out.status = std::atoi(head.c_str() + 9);
            body.headers(head.substr(0, headEnd));
            body.feed(head.data() + headEnd + 4, head.size() - headEnd - 4);
        }
    }
    ::close(fd);
    return out;
}

// The machine's load as /proc/loadavg gives it, and the cores this run may use.
void printLoad(const char* when) {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("load %s: %s %s %s (1, 5, 15 min), %d cores for this run of %u\n", when, one.c_str(), five.c_str(),
                fifteen.c_str(), cores, std::thread::hardware_concurrency());
}

// The status of an authenticated request with a JSON body, or 0.
int sendJSON(const bench::ServerRun& server, const std::string& method, const std::string& target,
             const std::string& body) {
    const int fd = loopback::Connect(server.port());
    if (fd < 0) return 0;
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                server.token() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// The server's memory while `work` runs: before, at its peak, and settled
// (once the server was idle for a few seconds after it).
struct Memory {
    long before = 0, peak = 0, settled = 0;              // VmRSS, kB
    long anonBefore = 0, anonPeak = 0, anonSettled = 0;  // RssAnon, kB
};

template <typename Work>
Memory memoryDuring(const bench::ServerRun& server, Work&& work) {
    Memory m;
    m.before = m.peak = server.statusKB("VmRSS");
    m.anonBefore = m.anonPeak = server.statusKB("RssAnon");
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            m.peak = std::max(m.peak, server.statusKB("VmRSS"));
            m.anonPeak = std::max(m.anonPeak, server.statusKB("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    work();
    done = true;
    sampler.join();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    m.settled = server.statusKB("VmRSS");
    m.anonSettled = server.statusKB("RssAnon");
    return m;
}

void printMemory(const char* what, const Memory& m) {
    std::printf(
        "  memory of %s: RSS %.1f MB before, %.1f MB at the peak, %.1f MB settled (%+.1f MB); anonymous %.1f MB "
        "before, %.1f MB at the peak, %.1f MB settled (%+.1f MB)\n",
        what, m.before / 1024.0, m.peak / 1024.0, m.settled / 1024.0, (m.settled - m.before) / 1024.0,
        m.anonBefore / 1024.0, m.anonPeak / 1024.0, m.anonSettled / 1024.0, (m.anonSettled - m.anonBefore) / 1024.0);
}

// The plain read of all the open pairs in the listing's order, in process:
// the floor of the first window after the pairs changed.
double plainOrderedRead(db::Database& database, size_t& rows) {
    const auto start = Clock::now();
    rows = 0;
    size_t sum = 0;
    Status st = database.Query(
        "SELECT id, media_id_a, media_id_b, detection_level, similarity, status FROM duplicates "
        "WHERE status = 'open' ORDER BY similarity DESC",
        [&](const db::Row& r) {
            ++rows;
            sum += static_cast<size_t>(r.int64(0) + r.int64(1) + r.int64(2) + r.int64(3) + r.real(4)) +
                   r.textView(5).size();
        });
    if (!st) std::fprintf(stderr, "plain read: %s\n", st.error().message.c_str());
    listSink = sum;
    return secondsSince(start);
}

double fastestOf(int runs, const std::function<double()>& run) {
    double best = run();
    for (int i = 1; i < runs; ++i) best = std::min(best, run());
    return best;
}

// The Curation page's reading of a page of sets: windows of `perRead` pairs
// from the start until `want` sets are whole (a set is whole once the pair
// after it was read, or the list ended), a set ending where another level
// or a pair of a newer item than its first pair's comes. Stops after
// `limitSeconds`.
struct PageRead {
    double firstSet = -1, whole = -1;  // seconds; -1: not reached
    size_t requests = 0, pairs = 0, sets = 0, firstSetPairs = 0;
    uint64_t digest = 0;
};

PageRead readSetPage(const bench::ServerRun& server, const std::string& query, size_t want, size_t perRead,
                     double limitSeconds) {
    struct Held {
        int64_t newer, level;
    };
    PageRead page;
    const auto start = Clock::now();
    std::vector<Held> held;
    size_t heldAt = 0;
    for (;;) {
        if (secondsSince(start) > limitSeconds) return page;
        const std::string target = "/api/duplicates?" + query + "&offset=" + std::to_string(heldAt + held.size()) +
                                   "&limit=" + std::to_string(perRead);
        const ListReply reply = getList(server, target, true);
        ++page.requests;
        page.digest = page.digest * 1099511628211ULL ^ reply.digest;
        const auto rows = nlohmann::json::parse(reply.body, nullptr, false);
        if (reply.status != 200 || !rows.is_array()) {
            std::fprintf(stderr, "%s: status %d\n", target.c_str(), reply.status);
            return page;
        }
        page.pairs += rows.size();
        const bool ended = rows.size() < perRead;
        for (const auto& p : rows) {
            held.push_back({std::max(p["media_id_a"].get<int64_t>(), p["media_id_b"].get<int64_t>()),
                            p["detection_level"].get<int64_t>()});
        }
        // Where each run of one set begins in what is held.
        std::vector<size_t> starts;
        for (size_t i = 0, newest = 0; i < held.size(); ++i) {
            if (starts.empty() || held[i].level != held[starts.back()].level ||
                held[i].newer > static_cast<int64_t>(newest)) {
                starts.push_back(i);
                newest = static_cast<size_t>(held[i].newer);
            }
        }
        starts.push_back(held.size());
        const size_t runs = starts.size() - 1, whole = ended ? runs : runs - 1;
        for (size_t r = 0; r < whole; ++r) {
            if (page.sets == want) break;
            if (++page.sets == 1) {
                page.firstSet = secondsSince(start);
                page.firstSetPairs = starts[r + 1] - starts[r];
            }
        }
        if (page.sets == want || ended) {
            page.whole = secondsSince(start);
            return page;
        }
        heldAt += starts[whole];
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(starts[whole]));
    }
}

void printPage(const char* what, const PageRead& p) {
    if (p.whole < 0) {
        std::printf("  %s: NOT whole after %zu requests, %zu pairs, %zu sets; first set %s\n", what, p.requests,
                    p.pairs, p.sets, p.firstSet < 0 ? "not shown" : "shown");
        return;
    }
    std::printf(
        "  %s: first set (%zu pairs) after %.3f s, %zu sets after %.3f s, %zu requests, %zu pairs, digest %016llx\n",
        what, p.firstSetPairs, p.firstSet, p.sets, p.whole, p.requests, p.pairs,
        static_cast<unsigned long long>(p.digest));
}

// One timed GET, printed with its rows, count and digest.
double timedWindow(const bench::ServerRun& server, const std::string& target, const char* label = "window") {
    const auto start = Clock::now();
    const ListReply reply = getList(server, target);
    const double took = secondsSince(start);
    std::printf("  %s %s: status %d, %zu rows, X-Total-Count %s, digest %016llx, %.3f s\n", label, target.c_str(),
                reply.status, reply.rows, reply.totalCount.c_str(), static_cast<unsigned long long>(reply.digest),
                took);
    return took;
}

// The id of one open pair of `level` (the first by id), for a change.
int64_t someOpenPair(const std::string& dataDir, int level) {
    auto opened = db::OpenTuned(dataDir, config::DBTuning{});
    if (!opened) return 0;
    auto id = (*opened)->QueryInt(
        "SELECT id FROM duplicates WHERE status = 'open' AND detection_level = ? ORDER BY id DESC LIMIT 1",
        int64_t{level});
    (*opened)->Close();
    return id && *id ? **id : 0;
}

// The page's count: a window past the end, whose header names the number.
constexpr const char* kCount = "/api/duplicates?status=open&limit=1&offset=9007199254740991";

// How the Curation page asks: sets of up to this many pairs come whole.
constexpr const char* kPageForm = "status=open&set_pairs=5000";

// 1,268 near-identical items (as dark frames give), every two of them a pair
// at level 2 (803,278 pairs), and then sets of three items at every level,
// three pairs each, until there are `pairs` open pairs.
constexpr int kFrames = 1268;

void fillLargeSetLibrary(const std::string& dir, int pairs) {
    std::filesystem::create_directories(dir);
    auto opened = db::OpenTuned(dir, config::DBTuning{});
    if (!opened || !db::Migrate(**opened)) {
        std::fprintf(stderr, "cannot open the database in %s\n", dir.c_str());
        std::exit(1);
    }
    db::DB database = *opened;
    std::mt19937_64 rng(13);
    const int64_t framePairs = int64_t{kFrames} * (kFrames - 1) / 2;
    const int64_t triples = std::max<int64_t>(0, (pairs - framePairs) / 3);
    const int64_t items = kFrames + 3 * triples;
    Status st = database->Writer().WriteTx([&](db::Connection& c) -> Status {
        auto media = c.Prepare(
            "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size, thumb_path) "
            "VALUES (?, ?, ?, 'video', ?, ?, ?)");
        if (!media) return media.error();
        for (int64_t i = 1; i <= items; ++i) {
            media->bindAll(i, "C" + std::to_string(1000000 + i),
                           i <= kFrames
                               ? "dark frame " + std::to_string(i)
                               : std::string(kWords[rng() % std::size(kWords)]) + " " + hex64(rng).substr(0, 8),
                           "f" + std::to_string(i) + ".mp4", static_cast<int64_t>(100000 + rng() % 4000000000ULL),
                           "thumbs/" + std::to_string(i) + ".jpg");
            if (auto r = media->step(); !r) return r.error();
            if (Status r = media->reset(); !r) return r;
        }
        auto pair = c.Prepare(
            "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) VALUES (?, ?, ?, ?, "
            "'open')");
        if (!pair) return pair.error();
        auto add = [&](int64_t a, int64_t b, int64_t level, double similarity) -> Status {
            pair->bindAll(a, b, level, similarity);
            if (auto r = pair->step(); !r) return r.error();
            return pair->reset();
        };
        for (int64_t a = 1; a <= kFrames; ++a) {
            for (int64_t b = a + 1; b <= kFrames; ++b) {
                if (Status r = add(a, b, 2, 1.0 - static_cast<double>(rng() % 6) / 64); !r) return r;
            }
        }
        const int64_t levels[] = {0, 1, 2, 5, 4, 3};
        for (int64_t t = 0; t < triples; ++t) {
            const int64_t x = kFrames + 1 + 3 * t, level = levels[t % 6];
            for (auto [a, b] : {std::pair{x, x + 1}, std::pair{x, x + 2}, std::pair{x + 1, x + 2}}) {
                if (Status r = add(a, b, level, static_cast<double>(90000 + rng() % 10001) / 100000); !r) return r;
            }
        }
        return OkStatus();
    });
    if (!st) {
        std::fprintf(stderr, "filling failed: %s\n", st.error().message.c_str());
        std::exit(1);
    }
    database->Close();
}

// The floors of one library, in process: the plain read of its open pairs in
// order (fastest of kRuns).
double orderedReadFloor(const std::string& dataDir, size_t& rows) {
    auto opened = db::OpenTuned(dataDir, config::DBTuning{});
    if (!opened) return -1;
    const double floor = fastestOf(kRuns, [&] { return plainOrderedRead(**opened, rows); });
    (*opened)->Close();
    return floor;
}

// The whole list and windows of the band library: every item a pair with
// each of its ten next neighbours, so each level's sets are a few long bands.
int bandListBench(int pairs, const std::string& binary, const std::string& base) {
    const std::string dir = base + "/list";
    fillListLibrary(dir + "/data", pairs);
    double floor = 0;
    size_t floorRows = 0;
    {
        auto opened = db::OpenTuned(dir + "/data", config::DBTuning{});
        if (!opened) return 1;
        floor = fastestOf(kRuns, [&] { return bareListQuery(**opened, floorRows); });
        (*opened)->Close();
    }
    size_t orderedRows = 0;
    const double orderedFloor = orderedReadFloor(dir + "/data", orderedRows);
    const int64_t change = someOpenPair(dir + "/data", 2);
    bench::ServerRun server(dir, binary);
    if (const std::string why = server.start(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    if (!server.waitForLog({"Post-import duplicate scan"}, std::chrono::minutes(3))) {
        std::fprintf(stderr, "the start-up work did not end within 3 minutes; measuring anyway\n");
    }
    std::printf("GET /api/duplicates, %d items, %d pairs (%zu open):\n", kListItems, pairs, floorRows);
    for (int run = 0; run < 2; ++run) {
        // VmRSS counts the database pages the server maps as well; RssAnon
        // is the memory the reply itself takes.
        const long before = server.statusKB("VmRSS"), anonBefore = server.statusKB("RssAnon");
        std::atomic<bool> done{false};
        long peak = before, anonPeak = anonBefore;
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak, server.statusKB("VmRSS"));
                anonPeak = std::max(anonPeak, server.statusKB("RssAnon"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto start = Clock::now();
        const ListReply reply = getList(server);
        const double took = secondsSince(start);
        done = true;
        sampler.join();
        std::printf(
            "  run %d: status %d, %zu rows, %.1f MB, digest %016llx, %.3f s (%.2fx the query); "
            "server RSS %.1f MB before, %.1f MB at its peak (+%.1f MB), anonymous %.1f MB before, "
            "%.1f MB at its peak (+%.1f MB)\n",
            run + 1, reply.status, reply.rows, static_cast<double>(reply.bytes) / 1e6,
            static_cast<unsigned long long>(reply.digest), took, took / floor, before / 1024.0, peak / 1024.0,
            (peak - before) / 1024.0, anonBefore / 1024.0, anonPeak / 1024.0, (anonPeak - anonBefore) / 1024.0);
    }
    std::printf("  floor: the bare query, %zu rows, %.3f s (fastest of %d)\n", floorRows, floor, kRuns);

    // The windows of the set order that the Curation page reads: the first
    // read after the pairs changed, then reads of the order once built.
    std::printf("windows of the set order, the same library:\n");
    std::printf("  floor: the plain read of the %zu open pairs in order, %.3f s (fastest of %d)\n", orderedRows,
                orderedFloor, kRuns);
    const Memory memory = memoryDuring(server, [&] {
        if (sendJSON(server, "PUT", "/api/duplicates/" + std::to_string(change), R"({"status":"skipped"})") != 200)
            std::fprintf(stderr, "the change of pair %lld failed\n", static_cast<long long>(change));
        const double first = timedWindow(server, "/api/duplicates?limit=1000&offset=0", "first read after a change:");
        std::printf("    = %.2fx the floor\n", first / orderedFloor);
        for (const size_t offset : {size_t{0}, floorRows / 2}) {
            timedWindow(server, "/api/duplicates?limit=1000&offset=" + std::to_string(offset));
        }
        timedWindow(server, "/api/duplicates?level=2&limit=1000&offset=1000");
        timedWindow(server, kCount, "count");
    });
    printMemory("these windows", memory);
    return 0;
}

// The Curation page over one set of 1,268 items and 803,278 pairs beside
// ordinary sets: the first set and a page of 20 sets, the count, each first
// after the pairs changed and then once the order is built.
int largeSetBench(int pairs, const std::string& binary, const std::string& base) {
    const std::string dir = base + "/largeset";
    fillLargeSetLibrary(dir + "/data", pairs);
    size_t rows = 0;
    const double floor = orderedReadFloor(dir + "/data", rows);
    const int64_t change = someOpenPair(dir + "/data", 0);
    bench::ServerRun server(dir, binary);
    if (const std::string why = server.start(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    if (!server.waitForLog({"Post-import duplicate scan"}, std::chrono::minutes(3))) {
        std::fprintf(stderr, "the start-up work did not end within 3 minutes; measuring anyway\n");
    }
    std::printf("the Curation page, %d near-identical items (%d pairs) among %zu open pairs:\n", kFrames,
                kFrames * (kFrames - 1) / 2, rows);
    std::printf("  floor: the plain read of the %zu open pairs in order, %.3f s (fastest of %d)\n", rows, floor, kRuns);
    const std::string level2 = std::string(kPageForm) + "&level=2";
    constexpr double kGiveUp = 20;
    const Memory memory = memoryDuring(server, [&] {
        const PageRead first = readSetPage(server, level2, 20, 1000, kGiveUp);
        printPage("level 2, first read of the pairs", first);
        if (first.whole >= 0) std::printf("    = %.2fx the floor\n", first.whole / floor);
        printPage("level 2 again", readSetPage(server, level2, 20, 1000, kGiveUp));
        printPage("all levels", readSetPage(server, kPageForm, 20, 1000, kGiveUp));
        timedWindow(server, kCount, "count");
        // Two changes: the first read after each, a count and then a page.
        for (const int64_t pair : {change, change - 1}) {
            if (sendJSON(server, "PUT", "/api/duplicates/" + std::to_string(pair), R"({"status":"skipped"})") != 200)
                std::fprintf(stderr, "the change of pair %lld failed\n", static_cast<long long>(pair));
            if (pair == change) {
                const double count = timedWindow(server, kCount, "count, first read after a change:");
                std::printf("    = %.2fx the floor\n", count / floor);
                continue;
            }
            const PageRead after = readSetPage(server, kPageForm, 20, 1000, kGiveUp);
            printPage("all levels, first read after a change", after);
            if (after.whole >= 0) std::printf("    = %.2fx the floor\n", after.whole / floor);
        }
        timedWindow(server, "/api/duplicates?level=2&limit=1000&offset=0");
        timedWindow(server, "/api/duplicates?limit=1000&offset=500000");
    });
    printMemory("the page's reads", memory);
    return 0;
}

int listBench(int pairs, const std::string& binary, const std::string& base) {
    printLoad("at the start");
    if (const int rc = bandListBench(pairs, binary, base); rc != 0) return rc;
    std::filesystem::remove_all(base + "/list");
    if (const int rc = largeSetBench(pairs, binary, base); rc != 0) return rc;
    printLoad("at the end");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--list") {
        const int pairs = argc > 2 ? std::atoi(argv[2]) : 1000000;
        const std::string binary = argc > 3 ? argv[3] : MAVLET_SERVER_BINARY;
        char tmpl[] = "/tmp/mavlet-duplicates-list-XXXXXX";
        if (!::mkdtemp(tmpl)) return 1;
        const int rc = listBench(pairs, binary, tmpl);
        std::filesystem::remove_all(tmpl);
        return rc;
    }
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int literalRows = argc > 2 ? std::atoi(argv[2]) : 3000;
    const std::string binary = argc > 3 ? argv[3] : MAVLET_SERVER_BINARY;
    std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                       "/mavlet-duplicates-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string base = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{base};

    // Three sizes: the growth from one to the next beside n log n's.
    const int sizes[] = {rows / 10, static_cast<int>(std::lround(rows / std::sqrt(10.0))), rows};
    double previous = 0;
    size_t previousPairs = 0;
    for (size_t k = 0; k < 3; ++k) {
        const int n = sizes[k];
        std::printf("candidate scan, %d rows:\n", n);
        const auto library = syntheticLibrary(n, 42);
        ScanTimes times;
        for (int run = 0; run < kRuns; ++run) {
            const std::string dir = base + "/size" + std::to_string(k) + "-" + std::to_string(run);
            db::DB database = openLibrary(dir, library);
            const ScanTimes t = candidateScan(database);
            database->Close();
            std::filesystem::remove_all(dir);
            if (run == 0) times = t;
            times.total = std::min(times.total, t.total);
            times.load = std::min(times.load, t.load);
            times.loadPairs = std::min(times.loadPairs, t.loadPairs);
            times.find = std::min(times.find, t.find);
            times.insert = std::min(times.insert, t.insert);
        }
        printScan(times);
        std::printf("  whole scan %.3f s (fastest of %d)", times.total, kRuns);
        if (k > 0) {
            const int m = sizes[k - 1];
            const double nlogn = (n * std::log(static_cast<double>(n))) / (m * std::log(static_cast<double>(m)));
            std::printf(", growth from %d rows %.2fx (n log n %.2fx; pairs found %.2fx)", m, times.total / previous,
                        nlogn, static_cast<double>(times.pairs) / static_cast<double>(previousPairs));
        }
        std::printf("\n");
        previous = times.total;
        previousPairs = times.pairs;
        if (k == 2) {
            const auto pairs = duplicates::FindPairs(library, duplicates::PairSet{}, duplicates::Levels::All);
            double plain = 0;
            for (int run = 0; run < kRuns; ++run) {
                const std::string dir = base + "/floor-" + std::to_string(run);
                db::DB floorDB = openLibrary(dir, library);
                (void)floorDB->Writer().Exec("DELETE FROM duplicates");
                const double seconds = plainInsertSeconds(*floorDB, pairs);
                plain = run == 0 ? seconds : std::min(plain, seconds);
                floorDB->Close();
                std::filesystem::remove_all(dir);
            }
            std::printf(
                "  insert of %zu pairs: %.0f rows/s, floor (one single-row statement, one transaction) "
                "%.0f rows/s\n",
                times.pairs, times.pairs / times.insert, pairs.size() / plain);
        }
    }

    // The manual scan as the route starts it: pHashes (no thumbnailer
    // here), file hashes of items without one (all have one), all levels.
    {
        db::DB database = openLibrary(base + "/manual", syntheticLibrary(rows, 42));
        const auto start = Clock::now();
        // Only its time is measured here; the scan tests check what it records.
        (void)duplicates::RunManualScan({.database = database, .thumbnailer = nullptr, .resolvePath = nullptr});
        const double inProcess = secondsSince(start);
        std::printf("manual scan (the work of POST /api/duplicates/scan), %d rows: %.3f s\n", rows, inProcess);
        database->Close();
        const double route = routeScanSeconds(base + "/server", binary, syntheticLibrary(rows, 42));
        if (route < 0)
            std::printf("POST /api/duplicates/scan through the server: FAILED (see the server log)\n");
        else
            std::printf(
                "POST /api/duplicates/scan through the server, %d rows: %.3f s, floor (the same scan in process) %.3f s\n",
                rows, route, inProcess);
    }

    std::printf("literal per-pair scan against the candidate scan, %d rows (%lld pairs):\n", literalRows,
                static_cast<long long>(literalRows) * (literalRows - 1) / 2);
    const auto small = syntheticLibrary(literalRows, 7);
    db::DB literalDB = openLibrary(base + "/literal", small);
    db::DB candidateDB = openLibrary(base + "/candidate", small);
    const double literal = literalScan(literalDB);
    const ScanTimes candidateTimes = candidateScan(candidateDB);
    printScan(candidateTimes);
    const double candidate = candidateTimes.total;
    const auto expected = recordedPairs(*literalDB), got = recordedPairs(*candidateDB);
    std::printf("  literal %.3f s, candidate %.3f s, %zu pairs each: lists %s\n", literal, candidate, expected.size(),
                expected == got ? "identical" : "DIFFERENT");
    literalDB->Close();
    candidateDB->Close();
    return expected == got ? 0 : 1;
}
