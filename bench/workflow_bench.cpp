// Times the bulk edits and the metadata export and import through the server
// (a loopback socket) against the same statements run straight on SQLite in
// one transaction, and prints both with their ratio:
//   1. bulk tag of every media id;
//   2. bulk rate of every media id;
//   3. the export of the library (the floor runs the twelve table reads and
//      takes every value, without writing the JSON text);
//   4. the import of that export into a library that has the media but none
//      of the rows (the floor binds the already parsed document).
//
//   workflow_bench [media (100000)]
//
// Target: the server at most 2 times the floor. The program only reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/core/handler.h"
#include "api/maintenance/metadata_io.h"
#include "app/routes.h"
#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Being noreturn, it lets callers use a value right after testing it, with no error path of their
// own: a failure in setup or in a timed step ends the program instead of yielding a figure.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "workflow_bench: %s\n", what.c_str());
    std::exit(1);
}

// A Status is false when it carries an error; `what` names the step that failed in front of the
// message.
void check(const mavlet::Status& st, const char* what) {
    if (!st) die(std::string(what) + ": " + st.error().message);
}

// Runs the work once on the calling thread. Results leave through what the lambda captures by
// reference, as `exported` and `doc` do in main.
double secondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Reply {
    int status = 0;
    std::string body;
};

// One request on a fresh connection, read to its end.
Reply request(int port, const std::string& method, const std::string& target, const std::string& body = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    // "Connection: close" makes the end of the stream the end of the reply, which the read loop
    // below depends on. Content-Length covers the body alone and is 0 for a GET.
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
    const std::string all = head + body;
    // send may take only part of a large body (100000 ids make several hundred kilobytes), so each
    // pass goes on from `sent`. MSG_NOSIGNAL turns a write to a closed connection into an error
    // return instead of a SIGPIPE.
    for (size_t sent = 0; sent < all.size();) {
        const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) die("send");
        sent += static_cast<size_t>(n);
    }
    std::string in;
    std::vector<char> buf(1 << 20);
    while (true) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) die("recv");
        if (n == 0) break;
        in.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    Reply r;
    // "HTTP/1.1 200" is 12 characters long and the status code starts at index 9, so a shorter
    // reply holds no complete code.
    if (in.size() < 12) die("no reply to " + target);
    r.status = std::atoi(in.c_str() + 9);
    // The first blank line ends the head; its four characters are skipped. A reply without one
    // gives an empty body.
    const size_t end = in.find("\r\n\r\n");
    r.body = end == std::string::npos ? "" : in.substr(end + 4);
    // Any other status ends the run, so callers may use the body without looking at the status.
    // The message shows at most 200 characters of the reply.
    if (r.status != 200) die(target + " answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
    return r;
}

// A migrated library in `dir` with `media` rows and one tag, served on a loopback port.
struct Library {
    // Members are destroyed in reverse order, so declaring this first keeps it alive until the
    // handler built from its tasks and runs has gone.
    mavlet::app::Runtime runtime;
    std::string dir;
    mavlet::db::DB db;
    std::shared_ptr<mavlet::api::Handler> handler;
    std::shared_ptr<mavlet::http::Router> router;
    std::unique_ptr<mavlet::http::Server> server;
    std::thread serving;

    Library(const std::string& folder, int media) : dir(folder) {
        std::filesystem::create_directories(dir);
        auto opened = mavlet::db::OpenTuned(dir, mavlet::config::DBTuning{});
        if (!opened) die(opened.error().message);
        db = *opened;
        check(mavlet::db::Migrate(*db), "migrate");
        // The ids run from 1 to `media` without gaps. idsBody and floorPerID count through the
        // same range, so a change here must be made there too.
        check(db->Writer().WriteTx([&](mavlet::db::Connection& c) -> mavlet::Status {
            auto st = c.Prepare(
                "INSERT INTO media (id, chiffre, original_name, media_type, path) "
                "VALUES (?, ?, ?, 'video', ?)");
            if (!st) return st.error();
            for (int i = 1; i <= media; ++i) {
                char chiffre[16];
                // Id 42 gives "M0000042". The width is a minimum: a ten-digit id takes 11
                // characters and the terminator, which still fits the 16 bytes.
                std::snprintf(chiffre, sizeof chiffre, "M%07d", i);
                st->bindAll(int64_t{i}, chiffre, std::string(chiffre) + ".mp4", std::string(chiffre) + ".mp4");
                if (auto r = st->step(); !r) return r.error();
                (void)st->reset();
            }
            return mavlet::OkStatus();
        }),
              "media rows");
        auto cfg = std::make_shared<mavlet::config::Config>();
        cfg->DataDir = dir;
        handler = mavlet::api::New(db, cfg, runtime.tasks, runtime.runs, {});
        router = std::make_shared<mavlet::http::Router>();
        for (const auto& spec : mavlet::app::routeTable()) {
            auto bound = mavlet::app::boundRoute(spec, handler);
            // A route for which boundRoute yields nothing is left out of the router.
            if (bound) router->handle(spec.method, spec.path, std::move(*bound));
        }
        server = std::make_unique<mavlet::http::Server>(router->handler());
        // Port 0 lets the system choose a free port, so several libraries can be served at once;
        // port() tells which. Listening comes before the thread starts, so a request can follow as
        // soon as the constructor returns.
        if (!server->Listen("127.0.0.1", 0)) die("listen");
        serving = std::thread([this] { (void)server->Serve(); });
    }
    // The order matters: Shutdown ends Serve so that join can return, and the database is closed
    // only after the serving thread has ended. A thread still joinable at its destruction would
    // terminate the program.
    ~Library() {
        server->Shutdown(std::chrono::milliseconds(1000));
        serving.join();
        db->Close();
    }
    int port() const { return server->port(); }

    // The statement once per id inside one transaction, bound as `bind` says.
    void floorPerID(const std::string& sql, int media,
                    const std::function<void(mavlet::db::Statement&, int64_t)>& bind) {
        // The statement is prepared once and reset after each id, so the floor pays for binding
        // and stepping but not for parsing the SQL again. `media` may be smaller than the library;
        // then only the first ids are covered.
        check(db->Writer().WriteTx([&](mavlet::db::Connection& c) -> mavlet::Status {
            auto st = c.Prepare(sql);
            if (!st) return st.error();
            for (int64_t id = 1; id <= media; ++id) {
                bind(*st, id);
                if (auto r = st->step(); !r) return r.error();
                (void)st->reset();
            }
            return mavlet::OkStatus();
        }),
              "floor");
    }
};

// `member` is one complete JSON member without a comma: 3 and "tag_id":1 give
// {"media_ids":[1,2,3],"tag_id":1}.
std::string idsBody(int media, const std::string& member) {
    std::string body = "{\"media_ids\":[";
    for (int i = 1; i <= media; ++i) body += (i > 1 ? "," : "") + std::to_string(i);
    return body + "]," + member + "}";
}

// The ratio is server time over floor time: 0.30 s against 0.20 s prints 1.50.
void line(const char* what, double server, double floor) {
    std::printf("%-34s server %8.3f s   floor %8.3f s   ratio %5.2f (target <= 2.00)\n", what, server, floor,
                server / floor);
}

// The twelve table reads of the export, every column's value taken.
void floorExport(mavlet::db::DB db) {
    check(db->Writer().WriteTx([&](mavlet::db::Connection& c) -> mavlet::Status {
        // Sums the text lengths of the values that are not null; asking for each text makes SQLite
        // deliver the value instead of merely stepping over the row.
        size_t cells = 0;
        for (std::string_view table : mavlet::api::allowedExportTables) {
            auto st = c.Query("SELECT * FROM " + std::string(table), [&](const mavlet::db::Row& r) {
                for (int col = 0; col < r.columns(); ++col) cells += r.isNull(col) ? 0 : r.text(col).size();
            });
            if (!st) return st;
        }
        // Using the sum gives the reads an effect, so they cannot be dropped as unused work. The
        // space is printed only if all values were null or empty.
        if (cells == 0) std::printf(" ");
        return mavlet::OkStatus();
    }),
          "floor export");
}

// The import's statements for the link and marker tables of the document.
void floorImport(mavlet::db::DB db, const json& doc) {
    struct T {
        const char* name;
        const char* sql;
        // Member names of a document row, in the order of the placeholders in `sql`; the two lists
        // must be changed together.
        std::vector<const char*> cols;
    };
    // Tables are filled in this order, so the tags exist before the media_tags rows that name
    // them.
    const T tables[] = {
        {"tags",
         "INSERT OR IGNORE INTO tags (id, name, tag_group_id, color) VALUES (?, ?, ?, ?)",
         {"id", "name", "tag_group_id", "color"}},
        {"markers",
         "INSERT OR IGNORE INTO markers (id, media_id, timestamp_start, label, color) VALUES (?, ?, ?, ?, ?)",
         {"id", "media_id", "timestamp_start", "label", "color"}},
        {"media_tags", "INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", {"media_id", "tag_id"}},
    };
    check(db->Writer().WriteTx([&](mavlet::db::Connection& c) -> mavlet::Status {
        for (const auto& t : tables) {
            auto st = c.Prepare(t.sql);
            if (!st) return st.error();
            // `doc` is const, so operator[] cannot add a missing key: the document must hold each
            // table listed above, and each row all of its columns.
            for (const json& row : doc[t.name]) {
                // SQLite numbers its parameters from 1.
                int idx = 1;
                for (const char* col : t.cols) {
                    const json& v = row[col];
                    if (v.is_null())
                        st->bind(idx++, nullptr);
                    else if (v.is_number_integer())
                        st->bind(idx++, v.get<int64_t>());
                    else if (v.is_number())
                        st->bind(idx++, v.get<double>());
                    else
                        st->bind(idx++, v.get<std::string>());
                }
                if (auto r = st->step(); !r) return r.error();
                (void)st->reset();
            }
        }
        return mavlet::OkStatus();
    }),
          "floor import");
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument ends in the usage message
    // below.
    const int media = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (media <= 0) die("usage: workflow_bench [media]");
    char tmpl[] = "/tmp/workflow_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    const std::string dir = tmpl;
    // Declared before the libraries, so the folder is removed after their destructors have closed
    // the databases.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    std::printf("workflow_bench: %d media\n", media);
    std::string exported;
    {
        // This library is shut down at the end of the block; only the exported text passes on to
        // the import.
        Library lib(dir + "/source", media);
        // Two tags, so that both sides insert new links: the floor uses tag 2, the server tag 1.
        // With a shared tag the second run would find its rows present and OR IGNORE would skip
        // them.
        check(lib.db->ExecScript("INSERT INTO tags (id, name) VALUES (1, 'Strand'), (2, 'Wald')"), "tags");
        const std::string tagAll = idsBody(media, "\"tag_id\":1");
        const double floorTag = secondsOf([&] {
            lib.floorPerID("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", media,
                           [](mavlet::db::Statement& s, int64_t id) { s.bindAll(id, int64_t{2}); });
        });
        const double serverTag = secondsOf([&] { request(lib.port(), "POST", "/api/bulk/tag", tagAll); });
        line("bulk tag (new links)", serverTag, floorTag);

        // The floor writes 4 and the server then 3, so the second pass still changes the value in
        // each row.
        const double floorRate = secondsOf([&] {
            lib.floorPerID("UPDATE media SET rating = ? WHERE id = ?", media,
                           [](mavlet::db::Statement& s, int64_t id) { s.bindAll(int64_t{4}, id); });
        });
        const double serverRate =
            secondsOf([&] { request(lib.port(), "POST", "/api/bulk/rate", idsBody(media, "\"rating\":3")); });
        line("bulk rate", serverRate, floorRate);

        // Untimed preparation: one marker for each of the first tenth of the media (10000 of
        // 100000) gives the export and the import marker rows to carry.
        lib.floorPerID("INSERT INTO markers (media_id, timestamp_start, label, color) VALUES (?, 1.5, 'Start', 'red')",
                       media / 10, [](mavlet::db::Statement& s, int64_t id) { s.bindAll(id); });
        const double floorExp = secondsOf([&] { floorExport(lib.db); });
        const double serverExp = secondsOf([&] { exported = request(lib.port(), "GET", "/api/export").body; });
        line("export", serverExp, floorExp);
        std::printf("%-34s %zu KiB\n", "  document", exported.size() / 1024);
    }
    {
        // Each side gets its own library with the same media ids, so the document's links find
        // their media and neither side meets rows the other has imported.
        Library fresh(dir + "/fresh", media);
        Library floorLib(dir + "/floor", media);
        json doc;
        // Parsed outside the floor's timing and printed separately below, since the server has to
        // parse the text within its own figure.
        const double parse = secondsOf([&] { doc = json::parse(exported); });
        const double floorImp = secondsOf([&] { floorImport(floorLib.db, doc); });
        Reply counts;
        const double serverImp = secondsOf([&] { counts = request(fresh.port(), "POST", "/api/import", exported); });
        line("import into an empty library", serverImp, floorImp);
        std::printf("%-34s %.3f s (in the server's figure, not in the floor's)\n", "  parsing the document", parse);
        std::printf("%-34s %s", "  counts", counts.body.c_str());
    }
    return 0;
}
