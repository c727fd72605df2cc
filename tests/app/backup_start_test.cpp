// The automatic backup at start and a staged restore across a hard kill,
// through the real binary.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <thread>

#include "../http/http_client.h"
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
    EXPECT_TRUE(waitFor([&] { return server.stdoutText().find("backup: auto-backup created and verified") !=
                                     std::string::npos; },
                        5s))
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
    for (int day = 1; day <= 6; ++day) test::writeFile(dir + "/mavlet_2021-01-0" + std::to_string(day) + "_00-00.db", "old");
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string made = waitForAutoBackup(server);
    ASSERT_FALSE(made.empty()) << server.stderrText();
    // The rotation removes the surplus newest first: the file of the old name goes last.
    ASSERT_TRUE(waitFor([&] {
        return !test::exists(dir + "/mavlet_2021-01-02_00-00.db") && !test::exists(dir + "/mavlet_2021-01-01_00-00.db") &&
               !test::exists(dir + "/velko_2020-01-01_00-00.db");
    }, 10s));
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
