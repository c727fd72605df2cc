// Times the library's heavy paths side by side and prints the figures:
//   1. the import of small videos, one at a time and on the bounded pool;
//   2. their thumbnails, one at a time and on the pool;
//   3. the start-up steps before the server answers, at many media rows
//      (the quick check against the full integrity check), and the start
//      after a clean stop, whose check runs beside requests;
//   4. full-text searches through GET /api/media: a broad one ("clip", which
//      every title holds) in several sort orders and a selective one, beside
//      FTS5 alone and the former handler's SQL (whose count and page the
//      replies must equal);
//   5. a deep page of the default listing (offset 500,000) as the library
//      reads it, without and with the index on (deleted_at, date_created);
//   6. (mode "reads") the everyday reads at many rows with tags and person
//      links: searches with and without the links (with the planner's
//      statistics taken before the links were made, then again after), the
//      person list, the statistics tabs and the unfiltered first page (after
//      an edit and after a trash), each beside its floor, with a digest of
//      every reply so runs can be compared byte for byte.
//
//   library_bench [videos (48)] [rows (1000000)] [workers (processor count)] [kept library folder]
//   library_bench reads [rows (1000000)] [kept library folder]
//
// With videos 0 only the start-up and the deep page run; a kept library
// folder is built at the first run and copied for every later one.
//
// Targets: the pooled import at least 4 times faster than one at a time on 8
// cores; the server ready within 1 s of start at 1,000,000 rows; the first
// page of the broad search under 300 ms at 1,000,000 rows; in the reads
// mode, a selective search with links within 1.5 times the same search
// without them and under 50 ms whatever the statistics, the person list under 100 ms, every
// statistics tab under 300 ms and the unfiltered first page under 20 ms.
// The program only reports.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "api/core/handler.h"
#include "app/bootstrap.h"
#include "app/routes.h"
#include "app/startup.h"
#include "config/config.h"
#include "db/db.h"
#include "http/router.h"
#include "http/server.h"
#include "library/media_item.h"
#include "library/media_query.h"
#include "bench_routes.h"
#include "digest.h"
#include "http_client.h"
#include "platform/parallel.h"
#include "platform/process.h"
#include "scanner/scanner.h"
#include "thumbnailer/thumbnailer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double millisSince(Clock::time_point start) { return secondsSince(start) * 1000; }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "library_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const mavlet::Status& st, const char* what) {
    if (!st) die(std::string(what) + ": " + st.error().message);
}

void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    auto run = mavlet::platform::RunProcess({.argv = args, .timeout = std::chrono::minutes(5)});
    if (!run || !run->success()) die("ffmpeg could not make a fixture");
}

// A folder removed with everything in it at the end.
struct Scratch {
    std::string path;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "mavlet-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) die("mkdtemp");
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Library {
    std::shared_ptr<mavlet::config::Config> cfg = std::make_shared<mavlet::config::Config>();
    mavlet::db::DB db;
};

Library openLibrary(const std::string& dir, const std::string& root) {
    Library lib;
    lib.cfg->DataDir = dir + "/data";
    lib.cfg->AppDir = dir;
    lib.cfg->MediaPaths.set({root});
    fs::create_directories(lib.cfg->DataDir + "/thumbs");
    auto opened = mavlet::db::OpenTuned(lib.cfg->DataDir, {});
    if (!opened) die("open database: " + opened.error().message);
    lib.db = *opened;
    check(mavlet::db::Migrate(*lib.db), "migrate");
    return lib;
}

// ---- 1 and 2: import and thumbnails --------------------------------------------

struct PipelineRun {
    double importSeconds = 0, thumbSeconds = 0;
    int64_t imported = 0, thumbs = 0;
};

PipelineRun runPipeline(const std::vector<std::string>& sources, int workers) {
    Scratch dir;
    const std::string root = dir.path + "/media";
    for (size_t i = 0; i < sources.size(); ++i) {
        fs::create_directories(root + "/folder" + std::to_string(i % 4));
        fs::copy_file(sources[i], root + "/folder" + std::to_string(i % 4) + "/clip " + std::to_string(i) + ".mp4");
    }
    Library lib = openLibrary(dir.path, root);
    PipelineRun run;
    mavlet::app::Runtime runtime;
    auto scanner = mavlet::scanner::New(runtime.tasks, lib.db, lib.cfg, std::make_shared<mavlet::scanner::ScanSlot>(),
                                        {}, {.settleGap = {}, .minAge = {}, .workers = workers});
    auto start = Clock::now();
    auto imported = scanner->ScanAll();
    run.importSeconds = secondsSince(start);
    if (!imported) die("scan: " + imported.error().message);
    run.imported = *imported;

    mavlet::thumbnailer::Options opts;
    opts.workers = workers;
    mavlet::thumbnailer::Thumbnailer thumbs(runtime.tasks, lib.db, lib.cfg, "", opts);
    start = Clock::now();
    auto made = thumbs.GenerateAll(mavlet::thumbnailer::ThumbnailMode::OnlyMissing);
    run.thumbSeconds = secondsSince(start);
    if (!made) die("thumbnails: " + made.error().message);
    run.thumbs = made->made;
    lib.db->Close();
    return run;
}

// The child processes of one import, run bare: the probe, the marker
// rewrite and the check of the copy. Their time with the same pool is what
// the import can reach on this machine at its present load.
void runChild(std::vector<std::string> argv) {
    auto run = mavlet::platform::RunProcess({.argv = std::move(argv),
                                             .stdoutMode = mavlet::platform::Output::Capture,
                                             .stderrMode = mavlet::platform::Output::Discard,
                                             .timeout = std::chrono::minutes(5)});
    if (!run || !run->success()) die("a bare ffprobe or ffmpeg run failed");
}

double bareImportSeconds(const std::vector<std::string>& sources, int workers) {
    Scratch dir;
    auto start = Clock::now();
    mavlet::platform::ParallelFor(sources.size(), workers, [&](size_t i) {
        const std::string copy = dir.path + "/c" + std::to_string(i) + ".mp4";
        runChild({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", sources[i]});
        runChild({"ffmpeg", "-y", "-i", sources[i], "-map", "0", "-map_metadata", "0", "-metadata", "comment=x",
                  "-metadata", "title=x", "-c", "copy", copy});
        runChild({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_entries",
                  "stream=index,codec_type,codec_tag_string", copy});
    });
    return secondsSince(start);
}

void benchImportAndThumbnails(int videos, int workers) {
    Scratch cache;
    std::vector<std::string> sources;
    std::printf("making %d test videos (4 s, 320x240, H.264 + AAC)...\n", videos);
    std::vector<std::string> paths(static_cast<size_t>(videos));
    for (int i = 0; i < videos; ++i) paths[static_cast<size_t>(i)] = cache.path + "/v" + std::to_string(i) + ".mp4";
    mavlet::platform::ParallelFor(paths.size(), workers, [&](size_t i) {
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                "sine=frequency=" + std::to_string(300 + i) + ":duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-shortest", paths[i]});
    });

    const PipelineRun one = runPipeline(paths, 1);
    const PipelineRun pooled = runPipeline(paths, workers);
    const double bareOne = bareImportSeconds(paths, 1);
    const double barePooled = bareImportSeconds(paths, workers);
    std::printf("\nimport of %d videos (probe, chiffre rename, marker rewrite):\n", videos);
    std::printf("  one at a time      %8.2f s  (%lld imported)\n", one.importSeconds, (long long)one.imported);
    std::printf("  pool of %2d workers %8.2f s  (%lld imported)   %.1fx\n", workers, pooled.importSeconds,
                (long long)pooled.imported, one.importSeconds / pooled.importSeconds);
    std::printf("  its %d ffprobe/ffmpeg/ffprobe runs bare, one at a time %8.2f s, pool of %d %8.2f s   %.1fx\n",
                videos, bareOne, workers, barePooled, bareOne / barePooled);
    std::printf("thumbnails of the same %d videos:\n", videos);
    std::printf("  one at a time      %8.2f s  (%lld made)\n", one.thumbSeconds, (long long)one.thumbs);
    std::printf("  pool of %2d workers %8.2f s  (%lld made)   %.1fx\n", workers, pooled.thumbSeconds,
                (long long)pooled.thumbs, one.thumbSeconds / pooled.thumbSeconds);
}

// ---- 3 and 4: start-up and deep pages at many rows -----------------------------------

void fillRows(mavlet::db::Database& db, int64_t rows) {
    check(db.ExecScript(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
              ") INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, "
              "date_created, duration_seconds, rating, thumb_path, deleted_at) "
              "SELECT printf('R%07d', i), 'clip ' || i, 'clip ' || i, "
              "CASE WHEN i % 3 = 0 THEN 'photo' ELSE 'video' END, printf('f%03d/R%07d.mp4', i % 500, i), "
              "1000000 + i, strftime('%Y-%m-%dT%H:%M:%SZ', 1262304000 + (i * 7919) % 470000000, 'unixepoch'), "
              "CASE WHEN i % 3 = 0 THEN 0 ELSE 5 + i % 3600 END, i % 6, i || '.jpg', "
              "CASE WHEN i % 40 = 0 THEN '2025-01-01T00:00:00Z' END FROM n"),
          "fill rows");
    check(db.ExecScript("ANALYZE"), "analyze");
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double medianMillis(const std::function<void()>& fn, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        fn();
        t.push_back(millisSince(start));
    }
    return medianOf(std::move(t));
}

std::string planOf(mavlet::db::Database& db, const mavlet::library::MediaFilter& filter) {
    auto lease = db.Acquire();
    if (!lease) die(lease.error().message);
    auto plan = mavlet::library::PagePlan(**lease, filter);
    if (!plan) die("plan: " + plan.error().message);
    return *plan;
}

// ---- 5: full-text search at many rows -------------------------------------------

// The condition the handler built for every full-text search before it read
// broad matches into an id set; its four values as the handler binds them.
constexpr const char* kFormerSearch =
    " WHERE deleted_at IS NULL AND (id IN (SELECT rowid FROM media_fts WHERE media_fts MATCH ?)"
    " OR id IN (SELECT t.media_id FROM transcripts t JOIN transcript_segments ts ON ts.transcript_id = t.id"
    " JOIN transcript_fts ON transcript_fts.rowid = ts.id WHERE transcript_fts MATCH ?)"
    " OR id IN (SELECT mp.media_id FROM media_persons mp JOIN persons p ON p.id = mp.person_id"
    " WHERE lower_unicode(p.name) LIKE ? OR lower_unicode(p.aliases) LIKE ?))";

struct SearchReply {
    int64_t total = -1;
    std::vector<int64_t> ids;
    std::vector<std::string> keys;  // the sort column's value of each item, as text
};

// Identical, or the same sort keys in the same order with tied items in
// another order (the former plan sorted its matches in a temporary tree,
// the page now walks the sort order's index as the listing without a search
// does), or different.
const char* compareReplies(const SearchReply& got, const SearchReply& expected) {
    if (got.total != expected.total || got.keys != expected.keys) return "DIFFERENT";
    return got.ids == expected.ids ? "identical" : "same keys in order, ties in index order";
}

std::string keyText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The former count and page, straight through SQLite.
SearchReply formerSearch(mavlet::db::Connection& conn, const std::string& word, const std::string& column,
                         const std::string& order, int64_t offset) {
    SearchReply out;
    const std::string prefix = mavlet::library::ftsPrefixPhrase(word), words = mavlet::library::ftsAllWords(word);
    const std::string like = "%" + word + "%";
    auto count = conn.Prepare(std::string("SELECT COUNT(*) FROM media") + kFormerSearch);
    if (!count) die(count.error().message);
    count->bindAll(prefix, words, like, like);
    if (auto row = count->step(); row && *row) out.total = count->row().int64(0);
    auto page = conn.Prepare("SELECT id, " + column +
                             ", chiffre, original_name, display_title, media_type, path, "
                             "file_size, date_created FROM media" +
                             kFormerSearch + order + " LIMIT 500 OFFSET ?");
    if (!page) die(page.error().message);
    page->bindAll(prefix, words, like, like, offset);
    while (true) {
        auto more = page->step();
        if (!more) die(more.error().message);
        if (!*more) break;
        out.ids.push_back(page->row().int64(0));
        out.keys.push_back(page->row().text(1));
    }
    return out;
}

// One request on its own connection: the former SQL runs for seconds
// between requests, longer than the server keeps an idle connection.
SearchReply replyOf(int port, const std::string& target, const std::string& column) {
    mavlet::bench::Client client(port);
    auto [status, body] = client.get(target);
    if (status != 200) die(target + " answered " + std::to_string(status));
    auto reply = nlohmann::json::parse(body);
    SearchReply out{reply["total_count"].get<int64_t>(), {}};
    for (const auto& item : reply["items"]) {
        out.ids.push_back(item["id"].get<int64_t>());
        out.keys.push_back(keyText(item[column]));
    }
    return out;
}

double ftsAloneMillis(mavlet::db::Connection& conn, const std::string& word) {
    return medianMillis(
        [&] {
            int64_t n = 0;
            check(conn.Query(
                      "SELECT rowid FROM media_fts WHERE media_fts MATCH ?", [&](const mavlet::db::Row&) { ++n; },
                      "\"" + word + "\"*"),
                  "fts");
        },
        3);
}

void runSearches(int port, mavlet::db::Database& db) {
    auto lease = db.Acquire();
    if (!lease) die(lease.error().message);
    mavlet::db::Connection& conn = **lease;
    struct Search {
        const char* label;
        std::string word, query, column, order;
        int64_t offset;
    };
    const Search searches[] = {
        {"broad, newest first", "clip", "sort=date_created", "date_created", " ORDER BY date_created DESC", 0},
        {"broad, second page", "clip", "sort=date_created&offset=500", "date_created", " ORDER BY date_created DESC",
         500},
        {"broad, by rating (ties)", "clip", "sort=rating", "rating", " ORDER BY rating DESC", 0},
        {"broad, by name", "clip", "sort=original_name&order=asc", "original_name", " ORDER BY original_name ASC", 0},
        {"broad, by size", "clip", "sort=file_size&order=asc", "file_size", " ORDER BY file_size ASC", 0},
        {"selective \"clip 12345\"", "clip 12345", "sort=date_created", "date_created", " ORDER BY date_created DESC",
         0},
    };
    std::printf("full-text search, first page of 500 (median of 3):\n");
    std::printf("  FTS5 alone, every match of \"clip\"*  %8.1f ms\n", ftsAloneMillis(conn, "clip"));
    for (const Search& s : searches) {
        std::string target = "/api/media?q=";
        for (char c : s.word) target += c == ' ' ? std::string("%20") : std::string(1, c);
        target += "&" + s.query;
        const SearchReply expected = formerSearch(conn, s.word, s.column, s.order, s.offset);
        const SearchReply got = replyOf(port, target, s.column);
        const double former = medianMillis([&] { formerSearch(conn, s.word, s.column, s.order, s.offset); }, 3);
        const double reply = medianMillis([&] { replyOf(port, target, s.column); }, 3);
        std::printf("  %-26s former SQL %8.1f ms, reply %8.1f ms  (%lld matches; reply %s)\n", s.label, former, reply,
                    (long long)got.total, compareReplies(got, expected));
    }
}

void benchFullTextSearch(const mavlet::db::DB& db) {
    auto cfg = std::make_shared<mavlet::config::Config>();
    mavlet::app::Runtime runtime;
    auto handler = mavlet::api::New(db, cfg, runtime.tasks, runtime.runs, {});
    auto router = mavlet::bench::RouterFor(handler);
    mavlet::http::Server server(router->handler());
    check(server.Listen("127.0.0.1", 0), "listen");
    std::thread serving([&] { (void)server.Serve(); });
    runSearches(server.port(), *db);
    server.Shutdown(std::chrono::milliseconds(0));
    serving.join();
}

// A library built once is kept in a given folder and copied for each run,
// so repeated runs skip the minute of filling.
void buildLibrary(const std::string& dir, int64_t rows) {
    const std::string root = dir + "/media";
    fs::create_directories(root);
    std::printf("\nbuilding a library of %lld media rows...\n", (long long)rows);
    Library lib = openLibrary(dir, root);
    auto start = Clock::now();
    fillRows(*lib.db, rows);
    std::printf("  built in %.1f s\n", secondsSince(start));
    check(lib.db->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    lib.db->Close();
}

void benchStartupAndDeepPage(int64_t rows, const std::string& kept) {
    Scratch dir;
    if (kept.empty()) {
        buildLibrary(dir.path, rows);
    } else {
        if (!fs::exists(kept + "/data/mavlet.db")) buildLibrary(kept, rows);
        fs::copy(kept, dir.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    const std::string root = dir.path + "/media";
    mavlet::config::Config cfg;
    cfg.DataDir = dir.path + "/data";
    cfg.AppDir = dir.path;
    cfg.ConfigPath = dir.path + "/config.json";
    cfg.MediaPaths.set({root});

    auto start = Clock::now();
    auto full = mavlet::app::integrityOfFile(cfg.DBPath());
    const double fullMs = millisSince(start);
    if (!full) die("integrity check: " + full.error().message);

    // What the server does before it answers: open (quick check, migrations),
    // root repair, portable detection and the start-up tasks that must
    // precede requests; then what runs once it answers.
    std::fflush(stdout);
    start = Clock::now();
    auto opened = mavlet::app::openDatabase(cfg);
    const double openMs = millisSince(start);
    if (!opened) die("open: " + opened.error().message);
    mavlet::db::DB db = *opened;
    auto tasksStart = Clock::now();
    (void)mavlet::app::autoDetectMediaPaths(cfg, *db);
    mavlet::app::autoDetectPortableMedia(cfg, *db);
    mavlet::app::runStartupTasksBeforeServing(*db, cfg);
    const double tasksMs = millisSince(tasksStart);
    auto deferredStart = Clock::now();
    mavlet::app::runDeferredStartupTasks(*db, cfg);
    const double deferredMs = millisSince(deferredStart);
    std::printf("start-up at %lld rows (page cache warm):\n", (long long)rows);
    std::printf("  full integrity_check (the former start check)  %8.0f ms  (%s)\n", fullMs, full->c_str());
    std::printf("  open with quick_check and migrations           %8.0f ms\n", openMs);
    std::printf("  root repair, portable detection, urgent tasks  %8.0f ms\n", tasksMs);
    std::printf("  ready to answer after                          %8.0f ms\n", openMs + tasksMs);
    std::printf("  then, beside requests: purge, orphans, paths   %8.0f ms\n", deferredMs);

    // The usual start: the last stop was clean, the check runs beside requests.
    check(db->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    db->Close();
    db.reset();
    mavlet::app::recordCleanClose(cfg);
    mavlet::app::StartupCheck startupCheck;
    start = Clock::now();
    opened = mavlet::app::openDatabase(cfg, &startupCheck);
    const double cleanOpenMs = millisSince(start);
    if (!opened) die("open: " + opened.error().message);
    db = *opened;
    tasksStart = Clock::now();
    (void)mavlet::app::autoDetectMediaPaths(cfg, *db);
    mavlet::app::autoDetectPortableMedia(cfg, *db);
    mavlet::app::runStartupTasksBeforeServing(*db, cfg);
    const double cleanTasksMs = millisSince(tasksStart);
    auto checkStart = Clock::now();
    const bool sound = mavlet::app::runDeferredIntegrityCheck(*db, cfg);
    const double deferredCheckMs = millisSince(checkStart);
    std::printf("start-up after a clean stop (check %s):\n", startupCheck.deferred ? "deferred" : "NOT deferred");
    std::printf("  open and migrations                            %8.0f ms\n", cleanOpenMs);
    std::printf("  ready to answer after                          %8.0f ms\n", cleanOpenMs + cleanTasksMs);
    std::printf("  then, beside requests: quick_check             %8.0f ms  (%s)\n", deferredCheckMs,
                sound ? "ok" : "damage found");

    // The default listing's page as the library runs it: the count of the
    // live rows, the page and its extras.
    mavlet::library::MediaFilter page;
    page.Limit = 50;
    page.Offset = 500000;
    auto runPage = [&] {
        auto lease = db->Acquire();
        if (!lease) die(lease.error().message);
        auto read = mavlet::library::Query(**lease, page);
        if (!read) die("page: " + read.error().message);
    };
    // Before the index below is made again without statistics, which leaves
    // the planner sorting every listing in a temporary tree.
    benchFullTextSearch(db);
    check(db->ExecScript("DROP INDEX idx_media_live_date_created"), "drop index");
    const std::string planBefore = planOf(*db, page);
    const double before = medianMillis(runPage, 5);
    check(db->ExecScript("CREATE INDEX idx_media_live_date_created ON media(deleted_at, date_created)"),
          "create index");
    const std::string planAfter = planOf(*db, page);
    const double after = medianMillis(runPage, 5);
    std::printf("default listing page at offset 500,000, with its count (median of 5):\n");
    std::printf("  without idx_media_live_date_created %8.1f ms   plan: %s\n", before, planBefore.c_str());
    std::printf("  with it                             %8.1f ms   plan: %s\n", after, planAfter.c_str());
    db->Close();
}

// ---- 6: everyday reads with tags and person links ------------------------------------

// 10,000 tags on 30 % of the rows, 10,000 persons (as a face scan makes
// them) linked to 10 % of the rows, and the columns the statistics group by.
// The planner's statistics are taken when there was one person and no link
// yet, as in a library imported first whose people were added and linked
// over the months after.
void fillReadRows(mavlet::db::Database& db, int64_t rows) {
    fillRows(db, rows);
    const std::string persons =
        "INSERT INTO persons (id, name, aliases) SELECT i, printf('Person %05d', i), "
        "CASE WHEN i % 5 = 0 THEN 'alias ' || i END FROM n";
    check(db.ExecScript(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
              "INSERT INTO tags (id, name) SELECT i, 'tag ' || i FROM n;"
              "INSERT INTO media_tags (media_id, tag_id) SELECT id, 1 + (id * 7) % 10000 FROM media WHERE id % 10 < 3;"
              "UPDATE media SET organized = (id % 4 = 0), play_count = id % 7, total_watch_time = id % 100, "
              "container = CASE WHEN media_type = 'photo' THEN 'jpeg' WHEN id % 3 = 1 THEN 'mp4' ELSE 'mkv' END, "
              "resolution = CASE id % 4 WHEN 0 THEN '1920x1080' WHEN 1 THEN '1280x720' WHEN 2 THEN '3840x2160' END;"
              "INSERT INTO markers (media_id, timestamp_start) SELECT id, 1 FROM media WHERE id % 100 = 0;"
              "WITH n(i) AS (SELECT 1) " +
              persons +
              ";"
              "ANALYZE;"
              "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) " +
              persons +
              ";"
              "INSERT INTO media_persons (media_id, person_id, confirmed) "
              "SELECT id, 1 + (id / 10) % 10000, 1 FROM media WHERE id % 10 = 5;"),
          "fill tags and persons");
}

std::string encodeQuery(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

double sqlMillis(mavlet::db::Connection& conn, const std::string& sql, int runs = 5) {
    return medianMillis(
        [&] {
            int64_t n = 0;
            check(conn.Query(sql, [&](const mavlet::db::Row&) { ++n; }), "floor sql");
        },
        runs);
}

struct Timed {
    double ms = 0;
    std::string digest;
    int64_t total = -1;
};

Timed timedGet(int port, const std::string& target, int runs = 5) {
    Timed t;
    std::string body;
    {
        mavlet::bench::Client warm(port);
        (void)warm.get(target);  // the first run only fills caches
    }
    t.ms = medianMillis(
        [&] {
            mavlet::bench::Client client(port);
            auto [status, got] = client.get(target);
            if (status != 200) die(target + " answered " + std::to_string(status));
            body = std::move(got);
        },
        runs);
    t.digest = mavlet::bench::Digest(body);
    auto j = nlohmann::json::parse(body);
    if (j.is_object() && j.contains("total_count")) t.total = j["total_count"].get<int64_t>();
    return t;
}

// A write through another connection before each request, so what the
// server keeps must be read again; only the request is timed (median of 5).
// A write that changes no figure a page shows (as rating an item does for
// the person list and the statistics).
constexpr const char* kUnrelatedWrite = "UPDATE media SET rating = rating WHERE id = 1";
// Writes that change the figures: a person link of item 1 made anew, and
// item 1's organised flag turned over.
constexpr const char* kLinkWrite =
    "DELETE FROM media_persons WHERE media_id = 1 AND person_id = 1; "
    "INSERT INTO media_persons (media_id, person_id) VALUES (1, 1)";
constexpr const char* kSummaryWrite = "UPDATE media SET organized = 1 - COALESCE(organized, 0) WHERE id = 1";
// Item 2 trashed or restored (its trash date is not the fill's), which
// changes the live total.
constexpr const char* kTrashWrite =
    "UPDATE media SET deleted_at = CASE WHEN deleted_at IS NULL THEN '2025-06-01T00:00:00Z' END WHERE id = 2";

double millisAfterWrite(int port, mavlet::db::Connection& conn, const std::string& target,
                        const char* write = kUnrelatedWrite) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        check(conn.ExecScript(write), "write");
        auto start = Clock::now();
        mavlet::bench::Client client(port);
        if (client.get(target).first != 200) die(target + " failed");
        runs.push_back(millisSince(start));
    }
    return medianOf(std::move(runs));
}

// Rounds with the links and without them alternate, so a load that comes
// and goes on the machine falls on both; each round times the median of 3.
void benchSearchesWithLinks(int port, mavlet::db::Database& db, const char* statistics) {
    const char* words[] = {"clip 4242", "clip 42", "clip"};
    constexpr int kRounds = 5;
    Timed with[3];
    std::vector<double> withMs[3], withoutMs[3];
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            with[i] = timedGet(port, "/api/media?q=" + encodeQuery(words[i]), 3);
            withMs[i].push_back(with[i].ms);
        }
        check(db.ExecScript("CREATE TABLE bench_links AS SELECT * FROM media_persons; DELETE FROM media_persons"),
              "set links aside");
        for (int i = 0; i < 3; ++i)
            withoutMs[i].push_back(timedGet(port, "/api/media?q=" + encodeQuery(words[i]), 3).ms);
        check(db.ExecScript("INSERT INTO media_persons SELECT * FROM bench_links; DROP TABLE bench_links"),
              "restore links");
    }
    std::printf("full-text search, first page of 500 through GET /api/media (median of %d rounds), %s:\n", kRounds,
                statistics);
    std::printf("  %-12s %8s %14s %17s %7s  %s\n", "text", "matches", "with links", "without (floor)", "ratio",
                "reply digest with links");
    for (int i = 0; i < 3; ++i) {
        const double a = medianOf(withMs[i]), b = medianOf(withoutMs[i]);
        std::printf("  %-12s %8lld %11.1f ms %14.1f ms %6.2fx  %s\n", words[i], (long long)with[i].total, a, b, a / b,
                    with[i].digest.c_str());
    }
}

void benchPersonList(int port, mavlet::db::Database& db) {
    auto lease = db.Acquire();
    if (!lease) die(lease.error().message);
    const double afterWrite = millisAfterWrite(port, **lease, "/api/persons");
    const double afterLinkWrite = millisAfterWrite(port, **lease, "/api/persons", kLinkWrite);
    const Timed listed = timedGet(port, "/api/persons");
    const double floor = sqlMillis(**lease, "SELECT person_id, COUNT(*) FROM media_persons GROUP BY person_id");
    const double bare = sqlMillis(**lease, "SELECT * FROM persons ORDER BY name, id");
    std::printf("person list (median of 5):\n");
    std::printf(
        "  GET /api/persons after a write %8.1f ms, after a link's write %8.1f ms, repeated %8.1f ms  digest %s\n",
        afterWrite, afterLinkWrite, listed.ms, listed.digest.c_str());
    std::printf("  floor: links counted per person %.1f ms, the person rows alone %.1f ms\n", floor, bare);
}

void benchStats(int port, mavlet::db::Database& db) {
    auto lease = db.Acquire();
    if (!lease) die(lease.error().message);
    const double floor = sqlMillis(**lease, "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL");
    std::printf("statistics (median of 5; floor: the live rows counted, %.1f ms):\n", floor);
    const char* targets[] = {"/api/stats",
                             "/api/stats/detailed",
                             "/api/stats/detailed?tab=tags",
                             "/api/stats/detailed?tab=formats",
                             "/api/stats/detailed?tab=persons",
                             "/api/stats/detailed?tab=playback",
                             "/api/stats/detailed?tab=timeline"};
    std::printf("  %-34s %14s %21s %12s\n", "", "after a write", "after an item's write", "repeated");
    for (const char* target : targets) {
        const double afterWrite = millisAfterWrite(port, **lease, target);
        const double afterSummaryWrite = millisAfterWrite(port, **lease, target, kSummaryWrite);
        const Timed t = timedGet(port, target);
        std::printf("  %-34s %11.1f ms %18.1f ms %9.1f ms  digest %s\n", target, afterWrite, afterSummaryWrite, t.ms,
                    t.digest.c_str());
    }
}

void benchFirstPage(int port, mavlet::db::Database& db) {
    auto lease = db.Acquire();
    if (!lease) die(lease.error().message);
    const std::string pageSQL = "SELECT " + std::string(mavlet::library::MediaListColumns()) +
                                " FROM media WHERE deleted_at IS NULL ORDER BY date_created DESC LIMIT 500";
    const double pageFloor = sqlMillis(**lease, pageSQL);
    const double countFloor = sqlMillis(**lease, "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL");
    const double afterWrite = millisAfterWrite(port, **lease, "/api/media");
    const Timed warm = timedGet(port, "/api/media");
    const double afterTrashWrite = millisAfterWrite(port, **lease, "/api/media", kTrashWrite);
    check((*lease)->ExecScript("UPDATE media SET deleted_at = NULL WHERE id = 2"), "restore item 2");
    std::printf("unfiltered first page of 500, GET /api/media (median of 5):\n");
    std::printf("  after a write %8.1f ms, repeated %8.1f ms  (total_count %lld, digest %s)\n", afterWrite, warm.ms,
                (long long)warm.total, warm.digest.c_str());
    std::printf("  after an item's trash or restore, which changes the total: %.1f ms\n", afterTrashWrite);
    std::printf("  floor: the page's SQL %.1f ms, the count's SQL %.1f ms, both %.1f ms\n", pageFloor, countFloor,
                pageFloor + countFloor);
}

void benchReads(int64_t rows, const std::string& kept) {
    Scratch dir;
    const std::string source = kept.empty() ? dir.path + "/built" : kept;
    if (!fs::exists(source + "/data/mavlet.db")) {
        fs::create_directories(source + "/media");
        std::printf("building a library of %lld media rows with tags and persons...\n", (long long)rows);
        Library lib = openLibrary(source, source + "/media");
        auto start = Clock::now();
        fillReadRows(*lib.db, rows);
        std::printf("  built in %.1f s\n", secondsSince(start));
        check(lib.db->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
        lib.db->Close();
    }
    const std::string work = dir.path + "/run";
    fs::copy(source, work, fs::copy_options::recursive);
    Library lib = openLibrary(work, work + "/media");
    mavlet::app::Runtime runtime;
    auto handler = mavlet::api::New(lib.db, lib.cfg, runtime.tasks, runtime.runs, {});
    auto router = mavlet::bench::RouterFor(handler);
    mavlet::http::Server server(router->handler());
    check(server.Listen("127.0.0.1", 0), "listen");
    std::thread serving([&] { (void)server.Serve(); });
    {
        auto lease = lib.db->Acquire();
        if (!lease) die(lease.error().message);
        auto links = (*lease)->QueryInt("SELECT COUNT(*) FROM media_persons");
        std::printf("reads at %lld rows, %lld person links:\n", (long long)rows,
                    (long long)(links && *links ? **links : 0));
    }
    benchSearchesWithLinks(server.port(), *lib.db, "the statistics taken before the persons were linked");
    check(lib.db->ExecScript("ANALYZE"), "analyze");
    benchSearchesWithLinks(server.port(), *lib.db, "the statistics taken again");
    benchPersonList(server.port(), *lib.db);
    benchStats(server.port(), *lib.db);
    benchFirstPage(server.port(), *lib.db);
    server.Shutdown(std::chrono::milliseconds(0));
    serving.join();
    lib.db->Close();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "reads") {
        benchReads(argc > 2 ? std::atoll(argv[2]) : 1000000, argc > 3 ? argv[3] : "");
        return 0;
    }
    const int videos = argc > 1 ? std::atoi(argv[1]) : 48;
    const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
    const int workers = argc > 3 ? std::atoi(argv[3]) : mavlet::platform::BatchWorkers(0);
    std::printf("library_bench: %d videos, %lld rows, pool of %d workers, %u processors\n", videos, (long long)rows,
                workers, std::thread::hardware_concurrency());
    if (videos > 0) benchImportAndThumbnails(videos, workers);
    if (rows > 0) benchStartupAndDeepPage(rows, argc > 4 ? argv[4] : "");
    return 0;
}
