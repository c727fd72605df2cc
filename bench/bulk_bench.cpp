// Every bulk route at `items` ids through the real server (a copy of the
// built binary in a fresh folder), each beside its floor: the plain SQL of
// the same change in one transaction on the same rows, run just before it on
// a copy of the library that has gone through the same changes; each starts
// once the other database's WAL is copied back. While each route runs,
// another client sends single-item writes (PUT /api/media/{id}/rating on an
// item outside the list) back to back; their latency is printed beside it.
//
//   bulk_bench [--items N (100000)] [--binary PATH] [--only ROUTE,ROUTE...]
//
// Targets: each route within twice its floor; every single-item write sent
// during a route answered within 1 s. The program only reports. With --only,
// mind that a route meets what the earlier ones left: untag removes the links
// tag made, restore brings back what trash moved.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "digest.h"
#include "http_client.h"
#include "server_run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mavlet::Status;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bulk_bench: %s\n", what.c_str());
    std::exit(1);
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// `items` + 1 photos, each with a file of its own (hard links to a few
// files, outside any media root, so no scan or thumbnail run reads them), a tag
// and a studio. The last item is the one the single writes change.
void makeLibrary(const std::string& dataDir, const std::string& files, int items) {
    fs::create_directories(dataDir);
    fs::create_directories(files);
    auto opened = mavlet::db::OpenTuned(dataDir, mavlet::config::DBTuning{});
    if (!opened) die(opened.error().message);
    mavlet::db::DB db = *opened;
    if (!mavlet::db::Migrate(*db)) die("migrate");
    Status st = db->Writer().WriteTx([&](mavlet::db::Connection& c) -> Status {
        auto insert = c.Prepare(
            "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size, thumb_path, phash) "
            "VALUES (?1, ?2, ?3, 'photo', ?4, 1000 + ?1, 'none.jpg', ?5)");
        if (!insert) return insert.error();
        for (int i = 1; i <= items + 1; ++i) {
            char chiffre[16];
            std::snprintf(chiffre, sizeof chiffre, "B%07d", i);
            const std::string path = files + "/" + chiffre + ".jpg";
            // A file has at most 65,000 names on ext4.
            const std::string original = files + "/original" + std::to_string(i / 50000) + ".jpg";
            if (i % 50000 == 0 || i == 1) std::ofstream(original) << "jpeg";
            fs::create_hard_link(original, path);
            // Far apart sizes and hashes: no pair is a duplicate for the start-up scan.
            const auto phash = static_cast<int64_t>(static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull);
            insert->bindAll(int64_t{i}, chiffre, std::string("photo ") + chiffre + ".jpg", path, phash);
            if (auto r = insert->step(); !r) return r.error();
            (void)insert->reset();
        }
        return c.ExecScript(
            "INSERT INTO tags (id, name) VALUES (1, 'Strand'); INSERT INTO studios (id, name) "
            "VALUES (1, 'North')");
    });
    if (!st) die(st.error().message);
    db->Close();
}

struct Route {
    const char* path;
    nlohmann::json value;  // the body's members beside media_ids
    // The same change as plain SQL, the ids bound as ?1 (a JSON array).
    std::vector<const char*> floorSQL;
};

std::vector<Route> routes() {
    return {
        {"rate", {{"rating", 5}}, {"UPDATE media SET rating = 5 WHERE id IN (SELECT value FROM json_each(?1))"}},
        {"favorite",
         {{"favorite", true}},
         {"UPDATE media SET favorite = 1 WHERE id IN (SELECT value FROM json_each(?1))"}},
        {"organized",
         {{"organized", true}},
         {"UPDATE media SET organized = 1 WHERE id IN (SELECT value FROM json_each(?1))"}},
        {"color-label",
         {{"color_label", "red"}},
         {"UPDATE media SET color_label = 'red' WHERE id IN (SELECT value FROM json_each(?1))"}},
        {"studio",
         {{"studio_id", 1}},
         {"UPDATE media SET studio_id = 1 WHERE id IN (SELECT value FROM json_each(?1))"}},
        {"notes",
         {{"notes", "seen in the bench"}},
         {"UPDATE media SET notes = 'seen in the bench' WHERE id IN (SELECT value FROM json_each(?1))"}},
        {"tag",
         {{"tag_id", 1}},
         {"INSERT OR IGNORE INTO media_tags (media_id, tag_id) SELECT value, 1 FROM json_each(?1)"}},
        {"untag",
         {{"tag_id", 1}},
         {"DELETE FROM media_tags WHERE tag_id = 1 AND media_id IN (SELECT value FROM json_each(?1))"}},
        {"trash",
         nlohmann::json::object(),
         {"UPDATE media SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
          "WHERE id IN (SELECT value FROM json_each(?1))",
          "INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) SELECT id, path, "
          "strftime('%Y-%m-%dT%H:%M:%SZ','now','+30 days') FROM media WHERE id IN (SELECT value FROM json_each(?1))"}},
        {"restore",
         nlohmann::json::object(),
         {"UPDATE media SET deleted_at = NULL WHERE id IN (SELECT value FROM json_each(?1))",
          "DELETE FROM trash WHERE media_id IN (SELECT value FROM json_each(?1))"}},
    };
}

// The floor: the route's statements in one transaction on the copy.
double floorSeconds(mavlet::db::Database& copy, const Route& route, const std::string& ids) {
    const auto start = Clock::now();
    Status st = copy.Writer().WriteTx([&](mavlet::db::Connection& c) -> Status {
        for (const char* sql : route.floorSQL) {
            if (auto r = c.Exec(sql, ids); !r) return r.error();
        }
        return mavlet::OkStatus();
    });
    const double took = secondsSince(start);
    if (!st) die(std::string(route.path) + " floor: " + st.error().message);
    return took;
}

// Copies the database's WAL back into its file and empties it, so that the
// next measurement, on either database, does not share the disk with the
// copy the last one left.
void copyBack(mavlet::db::Database& database, const char* which) {
    if (Status st = database.ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"); !st)
        std::fprintf(stderr, "bulk_bench: %s WAL not copied back: %s\n", which, st.error().message.c_str());
}

struct Writes {
    std::vector<double> millis;
    int failed = 0;
};

// Single-item writes back to back until `done`.
Writes singleWrites(int port, const std::string& token, int item, const std::atomic<bool>& done) {
    mavlet::bench::Client client(port);
    Writes out;
    const std::vector<std::string> headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
    for (int n = 0; !done.load(); ++n) {
        const auto start = Clock::now();
        const auto [status, body] = client.call("PUT", "/api/media/" + std::to_string(item) + "/rating",
                                                "{\"rating\":" + std::to_string(n % 6) + "}", headers);
        out.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status != 200) ++out.failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
}

// Waits (bounded) for the start-up pipeline to finish, so the routes meet a
// server that does nothing else.
void settle(mavlet::bench::ServerRun& server) {
    if (!server.waitForLog({"Scan error", "Thumbnail error", "Post-import duplicate scan complete",
                            "Post-import duplicate scan error", "Post-import duplicate scan:"},
                           std::chrono::seconds(120))) {
        const std::string log = server.logText();
        std::fprintf(stderr, "bulk_bench: the start-up work did not end within 120 s; measuring anyway. Log:\n%s\n",
                     log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int items = 100000;
    std::string binary = MAVLET_SERVER_BINARY;
    std::string only;  // ",tag,trash," or empty for every route
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--items")
            items = std::atoi(argv[i + 1]);
        else if (flag == "--binary")
            binary = argv[i + 1];
        else if (flag == "--only")
            only = std::string(",") + argv[i + 1] + ",";
        else
            die("usage: bulk_bench [--items N] [--binary PATH] [--only ROUTE,ROUTE...]");
    }
    if (items < 1) die("--items must be at least 1");
    const mavlet::bench::ScratchDir scratch("bulk_bench");
    if (scratch.path().empty()) die("mkdtemp");
    const std::string& dir = scratch.path();

    makeLibrary(dir + "/data", dir + "/files", items);
    fs::create_directories(dir + "/floor");
    fs::copy_file(dir + "/data/mavlet.db", dir + "/floor/mavlet.db");
    auto floorDB = mavlet::db::OpenTuned(dir + "/floor", mavlet::config::DBTuning{});
    if (!floorDB) die(floorDB.error().message);
    // The server's database, opened beside it only to copy its WAL back.
    auto serverDB = mavlet::db::Database::Open(dir + "/data/mavlet.db",
                                               {.maxOpen = 1, .connectionPragmas = {"PRAGMA busy_timeout=10000"}});
    if (!serverDB) die(serverDB.error().message);

    nlohmann::json ids = nlohmann::json::array();
    for (int i = 1; i <= items; ++i) ids.push_back(i);
    const std::string idText = ids.dump();

    mavlet::bench::ServerRun server(dir, binary);
    if (const std::string why = server.start(); !why.empty()) die(why);
    settle(server);

    std::printf("bulk_bench: %d ids per route, %u processors, load %s at the start\n", items,
                std::thread::hardware_concurrency(), loadAverage().c_str());
    std::printf("%-26s %9s %9s %7s   %s\n", "route", "route s", "floor s", "ratio",
                "single writes during it: count, failed, p50 ms, max ms");
    mavlet::bench::Client client(server.port());
    const std::vector<std::string> headers = {"Authorization: Bearer " + server.token(),
                                              "Content-Type: application/json"};
    {
        // What sending the list and reading it costs alone: a rating the
        // route refuses once it has read the body.
        const std::string refused = nlohmann::json{{"rating", 9}, {"media_ids", ids}}.dump();
        const auto start = Clock::now();
        const auto [status, reply] = client.call("POST", "/api/bulk/rate", refused, headers);
        std::printf("%-26s %9.3f   (status %d: the request alone, refused after reading the list)\n",
                    "POST /api/bulk/rate 9", secondsSince(start), status);
    }
    for (const Route& route : routes()) {
        if (!only.empty() && only.find(std::string(",") + route.path + ",") == std::string::npos) continue;
        copyBack(**serverDB, "server");
        const double floor = floorSeconds(**floorDB, route, idText);
        copyBack(**floorDB, "floor");
        nlohmann::json body = route.value;
        body["media_ids"] = ids;
        const std::string payload = body.dump();
        std::atomic<bool> done{false};
        Writes writes;
        std::thread writer([&] { writes = singleWrites(server.port(), server.token(), items + 1, done); });
        const auto start = Clock::now();
        const auto [status, reply] = client.call("POST", std::string("/api/bulk/") + route.path, payload, headers);
        const double took = secondsSince(start);
        done = true;
        writer.join();
        std::sort(writes.millis.begin(), writes.millis.end());
        const double p50 = writes.millis.empty() ? 0 : writes.millis[writes.millis.size() / 2];
        const double max = writes.millis.empty() ? 0 : writes.millis.back();
        std::string shown = reply;
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
        std::printf("%-26s %9.3f %9.3f %6.2fx   %zu, %d, %.1f, %.1f   (status %d, reply %s: %s)\n",
                    (std::string("POST /api/bulk/") + route.path).c_str(), took, floor, took / floor,
                    writes.millis.size(), writes.failed, p50, max, status, mavlet::bench::Digest(reply).c_str(),
                    shown.substr(0, 60).c_str());
        std::fflush(stdout);
    }
    std::printf("load %s at the end\n", loadAverage().c_str());
    server.stop();
    (*floorDB)->Close();
    (*serverDB)->Close();
    return 0;
}
