// Times GET /api/media on a synthetic library of 100,000 media rows: through
// a real in-process HTTP server on a loopback socket, and the same SQL run
// directly through SQLite, and prints both medians with their ratio.
//
//   media_bench [rows (100000)] [runs per query (50)]
//
// Targets: the default page under 25 ms, the full-text query under 50 ms,
// each at most 1.5 times the bare SQLite time. The program only reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/core/handler.h"
#include "bench_routes.h"
#include "http_client.h"
#include "app/routes.h"
#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using mavlet::db::Connection;

// Works on steady_clock, so a change of the system time during a run cannot bend a figure. Returns
// fractional milliseconds.
double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy to sort, so the caller's samples keep their order. With an even count it
// averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
// The vector must not be empty, so main needs at least one run per query.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "media_bench: %s\n", what.c_str());
    std::exit(1);
}

// Turns a failed Status into the end of the program, with the failing step named in front of the
// message. Set-up steps go through here, because a benchmark on a half-built library would print
// figures that mean nothing.
void check(const mavlet::Status& st, const char* what) {
    if (!st) die(std::string(what) + ": " + st.error().message);
}

// ---- synthetic library ------------------------------------------------------

const char* const kWords[] = {"beach",  "party",  "holiday", "garden", "birthday", "mountain", "city",   "river",
                              "forest", "winter", "summer",  "family", "concert",  "wedding",  "sunset", "harbour",
                              "school", "picnic", "museum",  "train",  "market",   "castle",   "lake",   "snow",
                              "desert", "island", "bridge",  "dance",  "dinner",   "morning",  "night",  "storm",
                              "garden", "street", "village", "valley", "festival", "journey",  "canal",  "tower"};
// Word picks are taken modulo this count, so words can be added to or dropped from the table
// without touching the code below. "garden" stands in it twice and is therefore drawn twice as
// often as the others.
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Fills the migrated, still empty database: first tags, persons and pennants, then the media rows
// with random links to them. The fixed seed makes one build of the program produce the same
// library on every run, so figures from different runs can be compared. Adding, removing or moving
// a pick() call changes all rows drawn after it.
void buildLibrary(mavlet::db::Database& database, int rows) {
    std::mt19937 rng(42);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // All rows are written inside a single WriteTx call. The first failing statement returns its
    // error out of the lambda, and check then ends the program.
    check(database.Writer().WriteTx([&](Connection& c) -> mavlet::Status {
        // The links below draw tag ids from 1 to 200, which counts on an empty table handing out
        // ids from 1. The same holds for the 50 persons and 20 pennants. Every seventh tag gets
        // the second colour, and sort_order runs from 0 to 9, so many tags share a value.
        for (int t = 1; t <= 200; ++t) {
            auto r = c.Exec("INSERT INTO tags (name, color, sort_order) VALUES (?, ?, ?)", "tag " + std::to_string(t),
                            t % 7 ? "#336699" : "#993366", t % 10);
            if (!r) return r.error();
        }
        // Exactly one person matches the full-text case: 40 % 40 is 0, which picks the first word
        // and gives "Person beach40". Its media reach the result through the LIKE branch of that
        // query even when their titles lack the word.
        for (int p = 1; p <= 50; ++p) {
            auto r = c.Exec("INSERT INTO persons (name, aliases) VALUES (?, ?)",
                            "Person " + std::string(kWords[p % kWordCount]) + std::to_string(p),
                            "alias" + std::to_string(p));
            if (!r) return r.error();
        }
        for (int p = 1; p <= 20; ++p) {
            auto r = c.Exec("INSERT INTO pennants (name, short_label) VALUES (?, ?)", "Pennant " + std::to_string(p),
                            "P" + std::to_string(p));
            if (!r) return r.error();
        }
        // Prepared once and reused for all rows, so SQLite parses each statement a single time
        // rather than up to several hundred thousand times.
        auto media = c.Prepare(
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size,"
            " date_created, duration_seconds, rating, favorite, organized, play_count, codec_video,"
            " resolution, container, thumbs_up, thumb_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
            " ?, ?, ?)");
        // Tags are drawn at random, so the same one can come up twice for one medium. OR IGNORE
        // lets a pair that breaks a uniqueness constraint drop out instead of failing the whole
        // build.
        auto tag = c.Prepare("INSERT OR IGNORE INTO media_tags (media_id, tag_id, sort_order) VALUES (?, ?, ?)");
        auto person = c.Prepare("INSERT OR IGNORE INTO media_persons (media_id, person_id) VALUES (?, ?)");
        auto pennant = c.Prepare("INSERT OR IGNORE INTO media_pennants (media_id, pennant_id) VALUES (?, ?)");
        auto transcript = c.Prepare("INSERT INTO transcripts (media_id, language) VALUES (?, 'en')");
        auto segment = c.Prepare(
            "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text) VALUES (?, ?, ?, ?)");
        if (!media || !tag || !person || !pennant || !transcript || !segment) return mavlet::Error("prepare");
        // Executes a bound statement and resets it at once, because SQLite accepts no new bindings
        // on a statement that has been stepped and not reset.
        auto run = [](mavlet::db::Statement& st) -> mavlet::Status {
            auto r = st.step();
            if (!r) return r.error();
            return st.reset();
        };
        for (int i = 1; i <= rows; ++i) {
            char chiffre[16], date[80];  // room for any int, so -Wformat-truncation stays quiet
            // Zero padding gives equal lengths: row 42 becomes "B0000042".
            std::snprintf(chiffre, sizeof chiffre, "B%07d", i);
            // Years run from 2010 to 2024, and days stop at 28 so that each date exists in every
            // month. Fixed-width fields make the text sort in time order, which ORDER BY
            // date_created relies on.
            std::snprintf(date, sizeof date, "20%02d-%02d-%02dT%02d:%02d:00Z", 10 + pick(15), 1 + pick(12),
                          1 + pick(28), pick(24), pick(60));
            const bool photo = pick(3) == 0;
            // Two words, a third one in about half the rows, then the row number, as in "beach
            // party lake 42". The number makes each title different, while the words give the
            // full-text index many rows per term.
            std::string title = std::string(kWords[pick(kWordCount)]) + " " + kWords[pick(kWordCount)];
            if (pick(2)) title += std::string(" ") + kWords[pick(kWordCount)];
            title += " " + std::to_string(i);
            const std::string name = (photo ? "IMG_" : "VID_") + std::to_string(i) + (photo ? ".jpg" : ".mp4");
            // The values follow the column list of the INSERT above, so the two must change
            // together. Ratings run from 0 to 5, which lets min_rating=2 keep about two thirds of
            // the rows, and about one row in five is a favourite. Photos get a duration of 0,
            // videos 5 to 3604 seconds.
            media->bindAll(chiffre, name, title, photo ? "photo" : "video", "library/" + name,
                           int64_t(1000000 + pick(1000000000)), date, photo ? 0.0 : 5.0 + pick(3600), pick(6),
                           pick(5) == 0, pick(2), pick(20), photo ? "mjpeg" : "h264", photo ? "4032x3024" : "1920x1080",
                           photo ? "jpeg" : "mp4", pick(4), std::to_string(i) + ".jpg");
            if (auto s = run(*media); !s) return s;
            // Read before any other insert on this connection, since the links and the transcript
            // below would replace the value.
            const int64_t id = c.lastInsertId();
            // The number of tags, 0 to 4, is drawn once in the loop header. The index k becomes
            // the tag's place within the medium, by which the enrichment query later sorts.
            for (int k = 0, n = pick(5); k < n; ++k) {
                tag->bindAll(id, 1 + pick(200), k);
                if (auto s = run(*tag); !s) return s;
            }
            if (pick(10) == 0) {
                person->bindAll(id, 1 + pick(50));
                if (auto s = run(*person); !s) return s;
            }
            if (pick(8) == 0) {
                pennant->bindAll(id, 1 + pick(20));
                if (auto s = run(*pennant); !s) return s;
            }
            // About one video in twenty gets a transcript, so the transcript branch of the search
            // has rows to join.
            if (!photo && pick(20) == 0) {
                transcript->bindAll(id);
                if (auto s = run(*transcript); !s) return s;
                const int64_t tid = c.lastInsertId();
                // Four segments of five seconds in a row: 0 to 5, 5 to 10, 10 to 15 and 15 to 20.
                for (int k = 0; k < 4; ++k) {
                    std::string text = std::string("we talked about the ") + kWords[pick(kWordCount)] + " and the " +
                                       kWords[pick(kWordCount)];
                    segment->bindAll(tid, k * 5.0, k * 5.0 + 5, text);
                    if (auto s = run(*segment); !s) return s;
                }
            }
        }
        return mavlet::OkStatus();
    }),
          "build library");
    // Gathers index statistics for SQLite's query planner. It has to follow the inserts, or the
    // statistics would describe empty tables.
    check(database.ExecScript("ANALYZE"), "analyze");
}

// ---- the same SQL straight through SQLite ------------------------------------------

constexpr const char* kColumns =
    "id, chiffre, original_name, display_title, media_type, path, file_size, date_created, duration_seconds, "
    "rating, favorite, organized, color_label, thumb_path, play_count, codec_video, resolution, container, "
    "created_at, COALESCE(thumbs_up, 0), latitude, longitude, overlay_layout, trickplay_path";

// One query in two forms: the HTTP target and the pieces of SQL that runDirect joins together.
// Both where and order begin with a space, because they are appended directly to the text before
// them.
struct Case {
    std::string name;
    std::string target;             // the HTTP request
    std::string where;              // its condition, as the server builds it
    std::vector<std::string> args;  // in the order of the placeholders
    std::string order;
};

// Steps through every row reading every column, as a reader of the reply must.
void drain(sqlite3_stmt* st) {
    // Any result other than SQLITE_ROW ends the loop, an error as well as the normal end.
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
            if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                (void)sqlite3_column_text(st, c);
            else
                (void)sqlite3_column_int64(st, c);
        }
    }
}

// The caller owns the statement and must finalize it. Bad SQL ends the program with SQLite's
// message and the statement text.
sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db) + (": " + sql));
    return st;
}

// Count, page and the three enrichment queries; returns the total and the page ids.
std::pair<int64_t, std::vector<int64_t>> runDirect(sqlite3* db, const Case& c) {
    // SQLite numbers placeholders from 1, hence i + 1. For {"video", "7", "2"} the first goes in
    // as text and the others as integers. The type matters: "+rating" carries no column affinity,
    // and SQLite sorts any number below any text, so a rating compared with the text '2' would
    // never match.
    auto bindArgs = [&](sqlite3_stmt* st) {
        for (size_t i = 0; i < c.args.size(); ++i) {
            const std::string& a = c.args[i];
            const int idx = static_cast<int>(i + 1);
            // Ids and ratings go in as integers, as the server binds them.
            if (!a.empty() && std::all_of(a.begin(), a.end(), ::isdigit))
                sqlite3_bind_int64(st, idx, std::stoll(a));
            else
                sqlite3_bind_text(st, idx, a.c_str(), -1, SQLITE_TRANSIENT);
        }
    };
    sqlite3_stmt* count = prepare(db, "SELECT COUNT(*) FROM media" + c.where);
    bindArgs(count);
    // A count that yields no row becomes -1, which no real total can equal, so the comparison in
    // main fails.
    int64_t total = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);

    // The 500 has to equal the page size the server uses when a request names no limit, or the id
    // lists compared in main would differ.
    sqlite3_stmt* page =
        prepare(db, std::string("SELECT ") + kColumns + " FROM media" + c.where + c.order + " LIMIT 500 OFFSET 0");
    bindArgs(page);
    std::vector<int64_t> ids;
    while (sqlite3_step(page) == SQLITE_ROW) {
        // Column 0 is the id, and columns 1 to 23 are the rest of the 24 in kColumns. A column
        // added there needs the loop bound raised too. Asking for text also makes SQLite convert
        // the numbers.
        ids.push_back(sqlite3_column_int64(page, 0));
        for (int col = 1; col < 24; ++col) (void)sqlite3_column_text(page, col);
    }
    sqlite3_finalize(page);
    // Without ids there is nothing to enrich, and the list below would still hold one placeholder
    // with nothing bound to it.
    if (ids.empty()) return {total, ids};

    // One placeholder per id: three ids give "?,?,?".
    std::string in = "?";
    for (size_t i = 1; i < ids.size(); ++i) in += ",?";
    const std::string extras[] = {
        "SELECT mt.media_id, t.id, t.name, t.color, COALESCE(t.solid, 0), t.text_color FROM media_tags mt "
        "JOIN tags t ON t.id = mt.tag_id WHERE mt.media_id IN (" +
            in + ") ORDER BY mt.sort_order, t.name",
        "SELECT mp.media_id, p.id, p.name, p.short_label, p.color, p.text_color FROM media_pennants mp "
        "JOIN pennants p ON p.id = mp.pennant_id WHERE mp.media_id IN (" +
            in + ") ORDER BY mp.sort_order, p.name",
        "SELECT mp.media_id, p.id, p.name, p.profile_image_path FROM media_persons mp "
        "JOIN persons p ON p.id = mp.person_id WHERE mp.media_id IN (" +
            in + ") GROUP BY mp.media_id, mp.person_id",
    };
    // The same ids are bound to each of the three queries. Their rows are read for the cost alone
    // and are not compared with the reply.
    for (const auto& sql : extras) {
        sqlite3_stmt* st = prepare(db, sql);
        for (size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 1), ids[i]);
        drain(st);
        sqlite3_finalize(st);
    }
    return {total, ids};
}

// Keeps the order of the reply, so the comparison in main checks the sorting as well as the
// selection. The reply must hold an "items" array.
std::vector<int64_t> idsOf(const nlohmann::json& reply) {
    std::vector<int64_t> out;
    for (const auto& item : reply["items"]) out.push_back(item["id"].get<int64_t>());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 50;

    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/media_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    const std::string dir = tmpl;
    // MEDIA_BENCH_KEEP=1 keeps the library for a look with the sqlite3 shell.
    struct Cleanup {
        // The object is declared before the database and the server, so on return from main its
        // destructor runs after theirs and the folder goes last.
        std::string dir;
        ~Cleanup() {
            if (std::getenv("MEDIA_BENCH_KEEP"))
                std::printf("library kept in %s\n", dir.c_str());
            else
                std::filesystem::remove_all(dir);
        }
    } cleanup{dir};

    auto opened = mavlet::db::OpenTuned(dir, mavlet::config::DBTuning{});
    if (!opened) die(opened.error().message);
    mavlet::db::DB database = *opened;
    check(mavlet::db::Migrate(*database), "migrate");

    auto built = Clock::now();
    buildLibrary(*database, rows);
    std::printf("library: %d media rows built in %.0f ms\n", rows, millisSince(built));

    auto cfg = std::make_shared<mavlet::config::Config>();
    cfg->DataDir = dir;
    mavlet::app::Runtime runtime;
    auto handler = mavlet::api::New(database, cfg, runtime.tasks, runtime.runs, {});
    auto router = mavlet::bench::RouterFor(handler);
    mavlet::http::Server server(router->handler());
    // Port 0 lets the system choose a free port, which server.port() then gives to the client.
    // Listening comes before the thread starts, so a failure is reported here and not lost in it.
    check(server.Listen("127.0.0.1", 0), "listen");
    std::thread serving([&] { (void)server.Serve(); });

    // The quotes make the word an FTS string, and the star after them turns it into a prefix
    // search that also finds "beaches". Transcripts are searched for the whole word, persons by
    // LIKE.
    const std::string fts = "\"beach\"*";
    const std::string words = "\"beach\"";
    const std::string like = "%beach%";
    // Each condition and its args must mirror what the server builds from the target, placeholder
    // by placeholder. The unary plus in front of media_type and rating keeps SQLite from using an
    // index on those columns, so dropping it here could change the plan and with it the time.
    const std::vector<Case> cases = {
        {"default page", "/api/media", " WHERE deleted_at IS NULL", {}, " ORDER BY date_created DESC"},
        {"full-text",
         "/api/media?q=beach",
         " WHERE deleted_at IS NULL AND (id IN (SELECT rowid FROM media_fts WHERE media_fts MATCH ?)"
         " OR id IN (SELECT t.media_id FROM transcripts t JOIN transcript_segments ts ON ts.transcript_id = t.id"
         " JOIN transcript_fts ON transcript_fts.rowid = ts.id WHERE transcript_fts MATCH ?)"
         " OR id IN (SELECT mp.media_id FROM media_persons mp JOIN persons p ON p.id = mp.person_id"
         " WHERE LOWER(p.name) LIKE ? OR LOWER(p.aliases) LIKE ?))",
         {fts, words, like, like},
         " ORDER BY date_created DESC"},
        {"filtered+sorted",
         "/api/media?type=video&min_rating=2&favorite=0&tags_exclude=7&sort=file_size&order=asc",
         " WHERE deleted_at IS NULL AND +media_type = ? AND id NOT IN (SELECT media_id FROM media_tags WHERE tag_id = ?)"
         " AND (favorite = 0 OR favorite IS NULL) AND +rating >= ?",
         {"video", "7", "2"},
         " ORDER BY file_size ASC"},
    };

    // The raw handle is used until the end of main, so the lease has to stay alive as long.
    auto lease = database->Acquire();
    if (!lease) die(lease.error().message);
    sqlite3* direct = (*lease)->raw();
    mavlet::bench::Client client(server.port());

    std::printf("%-16s %12s %12s %8s %10s\n", "query", "http ms", "sqlite ms", "ratio", "items");
    for (const auto& c : cases) {
        // The two paths must agree before their times mean anything.
        auto [status, body] = client.get(c.target);
        if (status != 200) die(c.target + " answered " + std::to_string(status) + ": " + body);
        auto reply = nlohmann::json::parse(body);
        auto [total, ids] = runDirect(direct, c);
        // ORDER BY breaks no ties, and 100,000 rows over some 7.3 million possible minutes do
        // share dates. Equal id lists therefore depend on both paths reading tied rows in the same
        // order.
        if (reply["total_count"] != total || idsOf(reply) != ids) die(c.name + ": HTTP and SQLite results differ");

        std::vector<double> httpTimes, sqlTimes;
        for (int i = 0; i < 3; ++i) client.get(c.target), runDirect(direct, c);  // warm the caches
        // Covers the request and the receipt of the whole body, but no JSON parsing, which neither
        // side is charged for.
        auto timeHTTP = [&] {
            auto t0 = Clock::now();
            client.get(c.target);
            httpTimes.push_back(millisSince(t0));
        };
        // Covers preparing, running and finalizing all five statements, since runDirect keeps none
        // of them between calls.
        auto timeSQL = [&] {
            auto t0 = Clock::now();
            runDirect(direct, c);
            sqlTimes.push_back(millisSince(t0));
        };
        // Alternating which goes first spreads cache and scheduling effects evenly.
        for (int i = 0; i < runs; ++i) {
            if (i % 2)
                timeHTTP(), timeSQL();
            else
                timeSQL(), timeHTTP();
        }
        const double h = median(httpTimes), s = median(sqlTimes);
        // The last column is the number of items on the page, at most 500, not the total count.
        std::printf("%-16s %12.2f %12.2f %8.2f %10zu\n", c.name.c_str(), h, s, h / s, ids.size());
    }

    // The whole library in one streamed reply, for information.
    auto t0 = Clock::now();
    auto [status, body] = client.get("/api/media?limit=0");
    std::printf("full listing (limit=0): status %d, %.1f MB in %.0f ms\n", status, body.size() / 1e6, millisSince(t0));

    // Makes Serve return so that the thread can be joined. Destroying a std::thread that is still
    // joinable would terminate the program.
    server.Shutdown(std::chrono::milliseconds(0));
    serving.join();
    return 0;
}
