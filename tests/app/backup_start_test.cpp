// The automatic backup at start and a staged restore across a hard kill,
// through the real binary.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <thread>

#include "../http/http_client.h"
#include "platform/text.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The first column of the first row, as text ("" when none), read beside the server.
std::string queryText(const std::string& dbPath, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        if (auto* t = sqlite3_column_text(st, 0)) v = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return v;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return test::waitUntil(done, timeout);
}

std::string localMinuteName(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "mavlet_%Y-%m-%d_%H-%M.db", &tm);
    return buf;
}

std::optional<http::test::Response> call(const test::ServerProcess& s, const std::string& method,
                                         const std::string& target, const std::string& body = "") {
    return http::test::request(s.port(), method, target,
                               {"Authorization: Bearer " + s.token(), "Content-Type: application/json"}, body);
}

// The path of the automatic backup once its row is written ("" on timeout).
std::string waitForAutoBackup(const test::ServerProcess& s) {
    const std::string dbPath = s.dataDir() + "/mavlet.db";
    std::string path;
    waitFor([&] { return !(path = queryText(dbPath, "SELECT file_path FROM backups WHERE is_auto = 1")).empty(); },
            30s);
    return path;
}

const json kConfig = {{"ollama_url", "http://127.0.0.1:1"}};

// Runs SQL on a database file beside a stopped server.
void execSQL(const std::string& dbPath, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::string mediaRows(int from, int to) {
    std::string sql;
    for (int i = from; i <= to; ++i) {
        sql += "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('CHIF" + std::to_string(1000 + i) +
               "', 'photo" + std::to_string(i) + ".jpg', 'photo', 'photo" + std::to_string(i) + ".jpg');";
    }
    return sql;
}

// Starts once for a migrated database and stops cleanly; what that start's
// backup left (file and row) is removed.
void prepareLibrary(test::ServerProcess& server) {
    ASSERT_TRUE(server.start()) << server.stderrText();
    ASSERT_FALSE(waitForAutoBackup(server).empty()) << server.stderrText();
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitExit(), 0) << server.stderrText();
    fs::remove_all(server.dataDir() + "/backups");
    fs::create_directories(server.dataDir() + "/backups");
    execSQL(server.dataDir() + "/mavlet.db", "DELETE FROM backups");
}

void removeDatabaseSet(const std::string& dbPath) {
    for (const char* suffix : {"", "-wal", "-shm", ".closed-cleanly"}) fs::remove(dbPath + suffix);
}

}  // namespace

TEST(BackupAtStart, MakesAVerifiedPrivateBackupNamedByTheLocalMinute) {
    test::ServerProcess server(kConfig.dump());
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string path = waitForAutoBackup(server);
    const std::time_t after = std::time(nullptr);
    ASSERT_FALSE(path.empty()) << server.stderrText();

    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(name == localMinuteName(before) || name == localMinuteName(after)) << name;
    EXPECT_EQ(fs::path(path).parent_path().string(), server.dataDir() + "/backups");
    EXPECT_EQ(test::modeOf(path), 0600);
    EXPECT_EQ(queryText(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(queryText(server.dataDir() + "/mavlet.db", "SELECT file_size FROM backups"),
              std::to_string(fs::file_size(path)));
    EXPECT_TRUE(waitFor(
        [&] { return server.stdoutText().find("backup: auto-backup created and verified") != std::string::npos; }, 5s))
        << server.stdoutText();

    // The health report shows it as the last backup.
    auto health = http::test::request(server.port(), "GET", "/api/health");
    ASSERT_TRUE(health);
    bool shown = false;
    for (const auto& item : json::parse(health->body)) {
        if (item["name"] == "Last backup") shown = item["status"] == "ok" && item["path"] == name;
    }
    EXPECT_TRUE(shown) << health->body;
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(BackupAtStart, KeepsTheConfiguredNumberOfFiles) {
    const json config = {{"ollama_url", "http://127.0.0.1:1"}, {"concurrency", {{"backup_retain", 5}}}};
    test::ServerProcess server(config.dump());
    const std::string dir = server.dataDir() + "/backups";
    fs::create_directories(dir);
    test::writeFile(dir + "/velko_2020-01-01_00-00.db", "old");
    for (int day = 1; day <= 6; ++day)
        test::writeFile(dir + "/mavlet_2021-01-0" + std::to_string(day) + "_00-00.db", "old");
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string made = waitForAutoBackup(server);
    ASSERT_FALSE(made.empty()) << server.stderrText();
    // The rotation removes the surplus newest first: the file of the old name goes last.
    ASSERT_TRUE(waitFor(
        [&] {
            return !test::exists(dir + "/mavlet_2021-01-02_00-00.db") &&
                   !test::exists(dir + "/mavlet_2021-01-01_00-00.db") &&
                   !test::exists(dir + "/velko_2020-01-01_00-00.db");
        },
        10s));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"mavlet_2021-01-03_00-00.db", "mavlet_2021-01-04_00-00.db",
                                              "mavlet_2021-01-05_00-00.db", "mavlet_2021-01-06_00-00.db",
                                              fs::path(made).filename().string()}));
}

TEST(BackupAtStart, ARestoreSurvivesAHardKillAndTheRestartHoldsExactlyTheBackup) {
    test::ServerProcess server(kConfig.dump());
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string dbPath = server.dataDir() + "/mavlet.db";
    const std::string backupPath = waitForAutoBackup(server);
    ASSERT_FALSE(backupPath.empty()) << server.stderrText();
    const std::string backupTags = queryText(backupPath, "SELECT group_concat(name, '|') FROM tags");

    auto created = call(server, "POST", "/api/tags", R"({"name":"After the backup"})");
    ASSERT_TRUE(created);
    ASSERT_LT(created->status, 300) << created->body;
    ASSERT_EQ(queryText(dbPath, "SELECT COUNT(*) FROM tags WHERE name = 'After the backup'"), "1");

    auto restored = call(server, "POST", "/api/backups/restore", json{{"backup_path", backupPath}}.dump());
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status, 200) << restored->body;
    ASSERT_TRUE(test::exists(server.dataDir() + "/restore_pending.db"));

    server.signal(SIGKILL);
    server.waitExit();
    // The new tag lives only in the write-ahead log the kill left behind.
    ASSERT_TRUE(test::exists(dbPath + "-wal"));
    ASSERT_GT(fs::file_size(dbPath + "-wal"), 0u);

    ASSERT_TRUE(server.start()) << server.stderrText();
    EXPECT_NE(server.stderrText().find("Staged database restore applied"), std::string::npos) << server.stderrText();
    EXPECT_FALSE(test::exists(server.dataDir() + "/restore_pending.db"));
    EXPECT_EQ(queryText(dbPath, "SELECT COUNT(*) FROM tags WHERE name = 'After the backup'"), "0");
    EXPECT_EQ(queryText(dbPath, "SELECT group_concat(name, '|') FROM tags"), backupTags);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

// A database file that came back empty, or as a database without a single
// table, is no new library while backups exist: the newest backup that passes
// its check takes its place, and the bad file stays beside as ".corrupt".
TEST(BackupAtStart, AnEmptyOrSchemaLessDatabaseIsReplacedByTheNewestVerifiedBackup) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"0-byte file", [](const std::string& p) { test::writeFile(p, ""); }},
        {"database without tables", [](const std::string& p) { execSQL(p, "PRAGMA user_version=7"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ServerProcess server(kConfig.dump());
        prepareLibrary(server);
        const std::string dbPath = server.dataDir() + "/mavlet.db";
        const std::string backups = server.dataDir() + "/backups";
        // The newest sound one is a second backup of its minute, named with its seconds.
        execSQL(dbPath, mediaRows(1, 2) + "VACUUM INTO '" + backups + "/mavlet_2026-01-01_10-00.db';" +
                            mediaRows(3, 4) + "VACUUM INTO '" + backups + "/velko_2026-02-01_10-00.db';" +
                            mediaRows(5, 5) + "VACUUM INTO '" + backups + "/mavlet_2026-02-01_10-00-30.db';");
        // Newer, but neither passes: a file that is no database and an empty one.
        test::writeFile(backups + "/mavlet_2026-03-01_10-00.db", std::string(4096, 'x'));
        test::writeFile(backups + "/mavlet_2026-04-01_10-00.db", "");
        removeDatabaseSet(dbPath);
        c.make(dbPath);
        const std::string bad = test::readFile(dbPath);

        ASSERT_TRUE(server.start()) << server.stderrText();
        const std::string log = server.stderrText();
        EXPECT_NE(log.find("holds no schema while backups exist"), std::string::npos) << log;
        EXPECT_NE(log.find("Database restored from backup successfully"), std::string::npos) << log;
        EXPECT_EQ(queryText(dbPath, "SELECT COUNT(*) FROM media"), "5");
        EXPECT_EQ(queryText(dbPath,
                            "SELECT group_concat(original_name, '|') FROM (SELECT original_name FROM media "
                            "ORDER BY id)"),
                  "photo1.jpg|photo2.jpg|photo3.jpg|photo4.jpg|photo5.jpg");
        ASSERT_TRUE(test::exists(dbPath + ".corrupt"));
        EXPECT_EQ(test::readFile(dbPath + ".corrupt"), bad);
        // The start's own backup is a copy of the restored library.
        const std::string made = waitForAutoBackup(server);
        ASSERT_FALSE(made.empty()) << server.stderrText();
        EXPECT_EQ(queryText(made, "SELECT COUNT(*) FROM media"), "5");
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 0);
    }
}

// Before the fault was found, a start on an emptied library writes its copy:
// the backups that still hold the media stay, whatever the retention says.
TEST(BackupAtStart, AnEmptyCopyNeverRotatesOutTheBackupsThatHoldMedia) {
    const json config = {{"ollama_url", "http://127.0.0.1:1"}, {"concurrency", {{"backup_retain", 2}}}};
    test::ServerProcess server(config.dump());
    prepareLibrary(server);
    const std::string dbPath = server.dataDir() + "/mavlet.db";
    const std::string backups = server.dataDir() + "/backups";
    std::string sql;
    for (int day = 1; day <= 3; ++day) {
        sql +=
            mediaRows(day, day) + "VACUUM INTO '" + backups + "/mavlet_2026-01-0" + std::to_string(day) + "_10-00.db';";
    }
    execSQL(dbPath, sql + "DELETE FROM media;");
    const auto before = test::entryNames(backups);
    ASSERT_EQ(before.size(), 3u);

    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string made = waitForAutoBackup(server);
    ASSERT_FALSE(made.empty()) << server.stderrText();
    const std::string line =
        "backup rotation keeps 2 older backup(s) beyond the retention: they hold media and the "
        "new backup " +
        made + " holds none";
    EXPECT_TRUE(waitFor([&] { return server.stdoutText().find(line) != std::string::npos; }, 10s))
        << server.stdoutText();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
    std::vector<std::string> expected = before;
    expected.push_back(fs::path(made).filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::entryNames(backups), expected);
    EXPECT_EQ(queryText(backups + "/mavlet_2026-01-01_10-00.db", "SELECT COUNT(*) FROM media"), "1");
}

// Overwrites the root page of an index of the library, so the quick check fails.
void damageIndex(const std::string& dbPath, const std::string& index) {
    const int64_t page =
        std::stoll(queryText(dbPath, "SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'"));
    const int64_t pageSize = std::stoll(queryText(dbPath, "PRAGMA page_size"));
    ASSERT_GT(page, 1);
    const std::string junk(static_cast<size_t>(pageSize), '\x7f');
    int fd = ::open(dbPath.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * pageSize), static_cast<ssize_t>(junk.size()));
    ::close(fd);
}

// Nothing can replace a damaged database without a backup: the start stops
// with one line that names the file and the way out, and leaves it as it was.
TEST(BackupAtStart, ADamagedDatabaseWithoutBackupStopsTheStartAndStaysAsItWas) {
    test::ServerProcess server(kConfig.dump());
    prepareLibrary(server);
    const std::string dbPath = server.dataDir() + "/mavlet.db";
    execSQL(dbPath, mediaRows(1, 3));
    damageIndex(dbPath, "idx_tags_name");
    fs::remove(dbPath + ".closed-cleanly");
    const std::string bytes = test::readFile(dbPath);

    ASSERT_TRUE(server.launch());
    const int status = server.waitExit();
    EXPECT_EQ(status, 1) << server.stderrText();
    const std::string log = server.stderrText();
    const std::string line =
        "and no backup exists to restore it from; the file was left as it is: move it aside "
        "(for example to " +
        dbPath + ".corrupt) and start again to begin with an empty library";
    const auto at = log.find("database error: " + dbPath + " is damaged (");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string shown = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(shown.find(line), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Continuing"), std::string::npos) << shown;
    std::printf("the start stopped with exit status %d and the line:\n%s\n", status, shown.c_str());
    EXPECT_EQ(log.find("Access: "), std::string::npos) << "no server on a damaged library";
    EXPECT_EQ(test::readFile(dbPath), bytes) << "the damaged file stays as it was";
    EXPECT_FALSE(test::exists(dbPath + ".corrupt"));
}

// A start in the minute of a manual backup makes its automatic backup under a
// name of its own, as a manual backup in the minute of another does. Backups
// of this minute and the next stand there already, so the start meets one
// whichever minute its backup falls in.
TEST(BackupAtStart, AStartInTheMinuteOfAManualBackupMakesItsOwn) {
    test::ServerProcess server(kConfig.dump());
    const std::string dir = server.dataDir() + "/backups";
    fs::create_directories(dir);
    const std::time_t now = std::time(nullptr);
    const std::vector<std::string> manual = {localMinuteName(now), localMinuteName(now + 60)};
    for (const auto& name : manual) test::writeFile(dir + "/" + name, "a manual backup");

    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string made = waitForAutoBackup(server);
    ASSERT_FALSE(made.empty()) << server.stderrText();
    EXPECT_EQ(server.stderrText().find("Auto-backup failed"), std::string::npos) << server.stderrText();
    // The minute's name with the seconds after it.
    const std::string name = fs::path(made).filename().string();
    const auto withSeconds = [&](const std::string& minuteName) {
        return startsWith(name, minuteName.substr(0, minuteName.size() - 3) + "-");
    };
    EXPECT_TRUE(withSeconds(manual[0]) || withSeconds(manual[1])) << name;
    EXPECT_EQ(queryText(made, "PRAGMA integrity_check"), "ok");
    for (const auto& m : manual) EXPECT_EQ(test::readFile(dir + "/" + m), "a manual backup") << m;
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

// A copy put into the backups folder by hand under a name of its own holds an
// older library (1 item; the newest dated backup holds 4). It is listed, but
// neither the restore of a damaged database nor the check of the newest
// backup takes it for the newest.
TEST(BackupAtStart, ACopyUnderANameOfItsOwnIsNeverTakenForTheNewest) {
    test::ServerProcess server(kConfig.dump());
    prepareLibrary(server);
    const std::string dbPath = server.dataDir() + "/mavlet.db";
    const std::string backups = server.dataDir() + "/backups";
    execSQL(dbPath, mediaRows(1, 1) + "VACUUM INTO '" + backups + "/mavlet_before-upgrade.db';" + mediaRows(2, 4) +
                        "VACUUM INTO '" + backups + "/mavlet_2026-01-01_10-00.db';");
    removeDatabaseSet(dbPath);
    test::writeFile(dbPath, "");

    ASSERT_TRUE(server.start()) << server.stderrText();
    EXPECT_NE(server.stderrText().find("Database restored from backup successfully"), std::string::npos)
        << server.stderrText();
    EXPECT_EQ(queryText(dbPath, "SELECT COUNT(*) FROM media"), "4");
    const std::string made = waitForAutoBackup(server);
    ASSERT_FALSE(made.empty()) << server.stderrText();

    auto verified = call(server, "POST", "/api/backups/verify");
    ASSERT_TRUE(verified);
    const json v = json::parse(verified->body);
    EXPECT_EQ(v["file"], fs::path(made).filename().string()) << verified->body;
    EXPECT_EQ(v["media_count"], 4) << verified->body;
    auto listed = call(server, "GET", "/api/backups");
    ASSERT_TRUE(listed);
    const json list = json::parse(listed->body);
    ASSERT_EQ(list.size(), 3u) << listed->body;
    EXPECT_EQ(list[0]["file_path"], made);
    EXPECT_EQ(list[1]["file_path"], backups + "/mavlet_2026-01-01_10-00.db");
    EXPECT_EQ(list[2]["file_path"], backups + "/mavlet_before-upgrade.db");
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}
