// Manual backups, the listing, the check of the newest backup and the
// staging of a restore, over a real socket.
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "api/maintenance_fixture.h"
#include "backup/backup.h"
#include "db/writer.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

namespace fs = std::filesystem;

// Works on two places: the backups folder, where the create route writes and the list and verify
// routes look, and the data directory above it, where a restore leaves its staged copy. The tests
// call the routes and then compare the files themselves, byte for byte where contents matter. File
// names carry the time only to the minute, which is why several tests first make sure that the
// minute will not turn under them.
class BackupRoutesTest : public MaintenanceTest {
protected:
    std::string backups() const { return dir.file("backups"); }

    // Waits while the minute is about to turn, so two requests share it.
    static void awayFromMinuteEnd() {
        // Returns at once up to second 49, which leaves the caller at least ten seconds of the
        // same minute. From second 50 on the wait lasts ten seconds at most, within the limit of
        // 15.
        EXPECT_TRUE(mavlet::test::waitUntil(
            [] {
                const std::time_t now = std::time(nullptr);
                std::tm tm{};
                localtime_r(&now, &tm);
                return tm.tm_sec < 50;
            },
            std::chrono::seconds(15)));
    }

    json createBackup() {
        Response r = call("POST", "/api/backups");
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r);
    }

    // Whatever a restore left in the data directory under the staging name.
    std::vector<std::string> stagedFiles() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test. It also catches leftovers whose names merely begin this way. The directory
            // order is unspecified, so callers should expect no more than one entry or sort the
            // result.
            if (name.rfind("restore_pending", 0) == 0) out.push_back(name);
        }
        return out;
    }

    // Sends the body as it is, so that broken JSON can be tested; restorePath builds a valid body
    // and lets dump do the escaping.
    Response restore(const std::string& body) { return call("POST", "/api/backups/restore", body); }
    Response restorePath(const std::string& path) { return restore(json{{"backup_path", path}}.dump()); }
};

// "Back up now" in the minute of an earlier backup (the start's automatic
// one, the restore point from before the day's changes, or a manual one)
// never replaces it: each backup gets a name of its own and keeps the bytes
// it was written with, and the newest of them is listed, verified and
// restored like any other.
TEST_F(BackupRoutesTest, TwoManualBackupsAndTheAutomaticOneInOneMinuteGiveThreeFilesAsWritten) {
    // Starting from an empty table makes the number of tags in each backup equal to its position
    // in the list: 0, 1 and 2.
    exec("DELETE FROM tags");
    awayFromMinuteEnd();
    const std::time_t start = std::time(nullptr);
    // The backup and the expected name below use the same timestamp, so they agree even if the
    // clock moves on in between.
    backup::RunAutoBackup(*db, backups(), 10, start);
    const std::string automatic = backups() + "/" + backup::FileName(start);
    ASSERT_TRUE(fs::exists(automatic));
    // The bytes are read right after each backup and before the next one, so a later overwrite
    // shows up as a difference.
    std::vector<std::pair<std::string, std::string>> written{{automatic, mavlet::test::readFile(automatic)}};
    for (const std::string tag : {"after the automatic", "after the first manual"}) {
        // A new tag before each manual backup makes all three files differ in content; with equal
        // contents an overwritten file could go unnoticed.
        addTag(tag);
        json made = createBackup();
        const std::string path = made["path"];
        EXPECT_EQ(made["size"], static_cast<int64_t>(fs::file_size(path)));
        EXPECT_EQ(mavlet::test::modeOf(path), 0600);
        written.emplace_back(path, mavlet::test::readFile(path));
    }
    // Guards the premise of the test: had the minute turned, the names would differ anyway and
    // prove nothing.
    ASSERT_EQ(backup::FileName(std::time(nullptr)), backup::FileName(start)) << "the three share one minute";

    // Exactly three entries also means that no temporary or side file stayed behind.
    ASSERT_EQ(mavlet::test::entryNames(backups()).size(), 3u);
    for (size_t i = 0; i < written.size(); ++i) {
        const auto& [path, bytes] = written[i];
        SCOPED_TRACE(path);
        EXPECT_EQ(mavlet::test::readFile(path), bytes);
        auto copy = backup::OpenReadOnly(path);
        ASSERT_TRUE(copy.ok()) << copy.error().message;
        // -1 stands in for a missing value because no count can equal it.
        EXPECT_EQ((*copy)->QueryInt("SELECT COUNT(*) FROM tags")->value_or(-1), static_cast<int64_t>(i));
    }
    EXPECT_EQ(queryTexts("SELECT file_path || ' ' || is_auto FROM backups ORDER BY id"),
              (std::vector<std::string>{automatic + " 1", written[1].first + " 0", written[2].first + " 0"}));

    json listed = parse(get("/api/backups"));
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    // All three files belong to one minute, so the listing needs something finer than the minute
    // to put the last one first.
    EXPECT_EQ(listed[0]["file_path"], written[2].first);
    EXPECT_EQ(listed[1]["file_path"], written[1].first);
    EXPECT_EQ(listed[2]["file_path"], automatic);
    EXPECT_EQ(listed[2]["is_auto"], true);

    json verified = parse(call("POST", "/api/backups/verify"));
    EXPECT_EQ(verified["status"], "ok");
    EXPECT_EQ(verified["file"], fs::path(written[2].first).filename().string());
    // Two tags exist only in the second manual backup, so this confirms that its contents were
    // read and not just its name.
    EXPECT_EQ(verified["tags_count"], 2);

    // Picks the middle backup on purpose: a restore that took the newest or the oldest file
    // instead of the given path would stage other bytes.
    ASSERT_EQ(restorePath(written[1].first).status, 200);
    EXPECT_EQ(mavlet::test::readFile(dir.file("restore_pending.db")), written[1].second);
}

TEST_F(BackupRoutesTest, ListingShowsEveryBackupFileNewestFirst) {
    EXPECT_EQ(get("/api/backups").body, "[]\n");
    awayFromMinuteEnd();
    const std::string made = createBackup()["path"];
    // A file of a former version, dated later, without a row.
    mavlet::test::writeFile(backups() + "/velko_2099-01-01_00-00.db", "1234");
    // A row whose file is gone does not show.
    exec("INSERT INTO backups (file_path, file_size, is_auto) VALUES ('" + backups() +
         "/mavlet_2000-01-01_00-00.db', 1, 1)");

    Response r = get("/api/backups");
    ASSERT_EQ(r.status, 200);
    json list = parse(r);
    ASSERT_EQ(list.size(), 2u);
    // A file without a row is listed with id 0, which no stored backup has; the one made through
    // the route must have an id above 0.
    EXPECT_EQ(list[0]["id"], 0);
    EXPECT_EQ(list[0]["file_path"], backups() + "/velko_2099-01-01_00-00.db");
    // The size is that of the four bytes on disk. The listing does not require the file to be a
    // database.
    EXPECT_EQ(list[0]["file_size"], 4);
    EXPECT_EQ(list[0]["is_auto"], false);
    EXPECT_EQ(list[1]["file_path"], made);
    EXPECT_EQ(list[1]["is_auto"], false);
    EXPECT_GT(list[1]["id"].get<int64_t>(), 0);
    // Members in record order.
    EXPECT_EQ(r.body.substr(0, 22), "[{\"id\":0,\"file_path\":\"");
    EXPECT_NE(r.body.find("\"file_size\":4,\"created_at\":\""), std::string::npos);
}

TEST_F(BackupRoutesTest, VerificationReportsTheNewestFile) {
    EXPECT_EQ(call("POST", "/api/backups/verify").body, "{\"status\":\"error\",\"message\":\"no backups found\"}\n");
    addTag("Strand");
    awayFromMinuteEnd();
    const std::string made = createBackup()["path"];
    json v = parse(call("POST", "/api/backups/verify"));
    EXPECT_EQ(v["status"], "ok");
    EXPECT_EQ(v["file"], fs::path(made).filename().string());
    EXPECT_EQ(v["integrity_check"], "ok");
    EXPECT_EQ(v["tags_count"], 1);
    EXPECT_EQ(v["file_size"], static_cast<int64_t>(fs::file_size(made)));

    // The name makes this the newest file and the contents are no database, so the check has to
    // report it and not fall back to the sound backup.
    mavlet::test::writeFile(backups() + "/velko_2099-01-01_00-00.db", std::string(2048, 'z'));
    Response r = call("POST", "/api/backups/verify");
    // A failed check is still an answered request: the HTTP status stays 200 and the verdict is in
    // the body.
    EXPECT_EQ(r.status, 200);
    v = parse(r);
    EXPECT_EQ(v["status"], "error");
    EXPECT_EQ(v["file"], "velko_2099-01-01_00-00.db");
    EXPECT_NE(v["integrity_check"], "ok");
}

// A link under a backup's name leads out of the folder: the listing and the
// check pass it by, and nothing of its target (not even its size) shows.
TEST_F(BackupRoutesTest, LinksInTheBackupsFolderAreNeitherListedNorVerified) {
    awayFromMinuteEnd();
    const std::string made = createBackup()["path"];
    mavlet::test::TempDir outside;
    // The odd size makes its digits easy to search for in a reply, which would reveal that the
    // link had been followed.
    mavlet::test::writeFile(outside.file("secret.bin"), std::string(77777, 's'));
    // This target is a real backup and would pass the integrity check, so only the reported name
    // and size can show whether its link was used.
    fs::copy_file(made, outside.file("sound.db"));
    fs::create_directories(outside.file("folder"));
    // The names are all dated 2099, so any link that was followed would come before the real
    // backup. The targets cover a plain file, a sound database and a folder.
    const std::pair<std::string, std::string> links[] = {
        {outside.file("secret.bin"), "mavlet_2099-01-02_00-00.db"},
        {outside.file("sound.db"), "velko_2099-01-01_00-00.db"},
        {outside.file("folder"), "mavlet_2099-01-03_00-00.db"},
    };
    for (const auto& [target, name] : links) {
        ASSERT_EQ(::symlink(target.c_str(), (backups() + "/" + name).c_str()), 0) << name;
    }

    Response listed = get("/api/backups");
    ASSERT_EQ(listed.status, 200);
    json list = parse(listed);
    ASSERT_EQ(list.size(), 1u) << listed.body;
    EXPECT_EQ(list[0]["file_path"], made);
    EXPECT_EQ(listed.body.find("77777"), std::string::npos) << listed.body;
    EXPECT_EQ(listed.body.find("2099"), std::string::npos) << listed.body;

    Response verified = call("POST", "/api/backups/verify");
    ASSERT_EQ(verified.status, 200);
    json v = parse(verified);
    EXPECT_EQ(v["status"], "ok") << verified.body;
    EXPECT_EQ(v["file"], fs::path(made).filename().string());
    EXPECT_EQ(v["file_size"], static_cast<int64_t>(fs::file_size(made)));
    EXPECT_EQ(verified.body.find("77777"), std::string::npos) << verified.body;

    // With only links left, there is no backup to check.
    fs::remove(made);
    EXPECT_EQ(call("POST", "/api/backups/verify").body, "{\"status\":\"error\",\"message\":\"no backups found\"}\n");
    EXPECT_EQ(get("/api/backups").body, "[]\n");
    EXPECT_EQ(mavlet::test::readFile(outside.file("secret.bin")), std::string(77777, 's'));
}

// Every refused restore answers its own status and text and stages nothing.
TEST_F(BackupRoutesTest, RestoreGuards) {
    fs::create_directories(backups());
    mavlet::test::writeFile(backups() + "/garbage.db", std::string(4096, 'g'));
    // SQLite opens a file of zero length as a valid empty database, so this case needs a refusal
    // of its own.
    mavlet::test::writeFile(backups() + "/empty.db", "");
    // By its name the link lies inside the backups folder, but it resolves to the database
    // outside, so comparing the path as text would let it through.
    ASSERT_EQ(::symlink(dir.file("mavlet.db").c_str(), (backups() + "/mavlet_link.db").c_str()), 0);
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string text;  // the reply starts with it
    };
    const Case cases[] = {
        {"not json", "{nope", 400, "invalid json\n"},
        {"not a text", R"({"backup_path": 5})", 400, "invalid json\n"},
        {"a NUL byte", R"({"backup_path": "a\u0000b"})", 400, "invalid path\n"},
        {"parent step", json{{"backup_path", backups() + "/../mavlet.db"}}.dump(), 403,
         "backup path outside allowed directory\n"},
        {"link leading out", json{{"backup_path", backups() + "/mavlet_link.db"}}.dump(), 403,
         "backup path outside allowed directory\n"},
        {"elsewhere", json{{"backup_path", "/etc/passwd"}}.dump(), 403, "backup path outside allowed directory\n"},
        {"the folder itself", json{{"backup_path", backups()}}.dump(), 500, "restore copy failed: "},
        {"missing", json{{"backup_path", backups() + "/mavlet_2020-01-01_00-00.db"}}.dump(), 404,
         "backup file not found\n"},
        {"not a database", json{{"backup_path", backups() + "/garbage.db"}}.dump(), 400,
         "backup failed its integrity check: file is not a database\n"},
        {"empty file", json{{"backup_path", backups() + "/empty.db"}}.dump(), 400,
         "backup failed its integrity check: empty file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = restore(c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << r.body;
        // Looking after each case ties a leftover file to the request that caused it.
        EXPECT_TRUE(stagedFiles().empty());
    }
    EXPECT_EQ(mavlet::test::readFile(backups() + "/garbage.db"), std::string(4096, 'g'));
}

TEST_F(BackupRoutesTest, RestoreStagesAFlushedPrivateCopyAndASecondOneReplacesIt) {
    addTag("Erste");
    awayFromMinuteEnd();
    const std::string first = createBackup()["path"];
    // The second tag makes the two backups differ, so the staged bytes tell which of them was
    // restored last.
    addTag("Zweite");
    const std::string second = backups() + "/velko_2099-01-01_00-00.db";
    // Writes the file directly under a name from another minute, with no wait and no row in the
    // backups table; a restore accepts it all the same.
    ASSERT_TRUE(db::VacuumInto(*db, second).ok());

    Response r = restorePath(first);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"message\":\"Restart app to apply\",\"status\":\"restored\"}\n");
    const std::string staged = dir.file("restore_pending.db");
    EXPECT_EQ(mavlet::test::readFile(staged), mavlet::test::readFile(first));
    EXPECT_EQ(mavlet::test::modeOf(staged), 0600);

    ASSERT_EQ(restorePath(second).status, 200);
    EXPECT_EQ(mavlet::test::readFile(staged), mavlet::test::readFile(second));
    // Exactly one name shows that the second restore replaced the first and that neither left a
    // temporary file.
    EXPECT_EQ(stagedFiles(), std::vector<std::string>{"restore_pending.db"});
    // The live database is untouched while the process runs.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 2);
}

}  // namespace
}  // namespace mavlet::api::test
