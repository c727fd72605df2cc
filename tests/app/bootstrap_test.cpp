/*
 * Exercises the opening of the database at start against real SQLite files in a temporary data
 * directory: checking, restoring from backups, deferring the check, applying a staged restore and
 * renaming older files. The tests lay out files by hand, call the app functions and then tell
 * which file became the live one by the marker row it carries. Damage is written into an index
 * page only, so a damaged file still opens and its marker stays readable. Which path was taken is
 * read from captured stderr and from the files left beside the database. Order matters within a
 * test: files are made and damaged before the open that has to react to them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <unistd.h>

#include "app/bootstrap.h"
#include "db/backup_files.h"
#include "support/testsupport.h"

using namespace mavlet;

namespace {

// Writes a small database file holding one marker value, outside the pool.
// The newest embedded migration's number.
int64_t latestVersion() {
    // Relies on the migration list being non-empty with the newest last. The digits before the
    // first underscore are read as a decimal number, so leading zeros drop out: a name starting
    // "0012_" would give 12.
    const std::string name = db::EmbeddedMigrations().back().name;
    return std::stoll(name.substr(0, name.find('_')));
}

// The page size must come before the first CREATE TABLE, because SQLite fixes it when the file
// gets its first page, and damageIndex counts on 4096. The marker is spliced into the SQL as it
// is, so it must hold no single quote.
void makeDatabase(const std::string& path, const std::string& marker, int rows = 400) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    std::string sql = "PRAGMA page_size=4096; CREATE TABLE marker(v TEXT); INSERT INTO marker VALUES('" + marker +
                      "'); CREATE TABLE filler(id INTEGER PRIMARY KEY, t TEXT); CREATE INDEX filler_t ON filler(t);";
    // Each row stores 80 hex characters, so 400 rows put about 32,000 bytes of text into the table
    // and as much again into its index, well beyond one page each.
    for (int i = 0; i < rows; ++i) sql += "INSERT INTO filler(t) VALUES(hex(randomblob(40)));";
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
}

// Overwrites the pages of the filler index so integrity_check fails.
void damageIndex(const std::string& path) {
    // Looks up where the index starts through SQLite, closes the handle, and only then writes to
    // the raw file, so no connection of this helper holds the old page. The tables are not
    // touched, which keeps the marker readable.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT rootpage FROM sqlite_master WHERE name='filler_t'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int64_t root = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    int fd = ::open(path.c_str(), O_WRONLY);
    // 0x7f is no valid b-tree page type, so a check that walks the index must fail on its root
    // page.
    const std::string junk(4096, '\x7f');
    // SQLite numbers pages from 1, hence the minus one: a root page of 4 starts at byte 12288.
    // Exactly one page is replaced and the file keeps its length.
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (root - 1) * 4096), 4096);
    ::close(fd);
}

std::string markerOf(db::Database& database) {
    auto v = database.QueryText("SELECT v FROM marker");
    return v.ok() && *v ? **v : "<none>";
}

class BootstrapTest : public ::testing::Test {
protected:
    // The backup directory has to exist up front, since the tests write backups straight into it
    // and sqlite3_open creates no directories.
    void SetUp() override {
        cfg.DataDir = dir.path();
        std::filesystem::create_directories(cfg.BackupDir());
    }
    test::TempDir dir;
    config::Config cfg;
};

}  // namespace

TEST(Backups, NewestByTheStampWhateverThePrefix) {
    test::TempDir dir;
    for (const char* name : {"mavlet_2026-03-01_10-00.db", "velko_2025-12-31_23-59.db", "mavlet_2025-01-01_08-00.db",
                             "velko_2025-06-01_08-00.db", "other.db", "mavlet_notes.txt"}) {
        test::writeFile(dir.file(name), "x");
    }
    auto list = db::BackupsNewestFirst(dir.path());
    std::vector<std::string> names;
    for (auto& p : list) names.push_back(std::filesystem::path(p).filename().string());
    // Sorting by whole name would group the two prefixes; here they alternate because only the
    // stamp counts. The two names without a stamp are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"mavlet_2026-03-01_10-00.db", "velko_2025-12-31_23-59.db",
                                               "velko_2025-06-01_08-00.db", "mavlet_2025-01-01_08-00.db"}));
}

TEST_F(BootstrapTest, FreshDataDirectoryEndsAtTheLatestVersionInWalMode) {
    auto database = app::openDatabase(cfg);
    ASSERT_TRUE(database.ok()) << database.error().message;
    EXPECT_EQ(*db::SchemaVersion(**database), latestVersion());
    EXPECT_EQ(*(*database)->QueryText("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*(*database)->QueryInt("PRAGMA page_size"), 4096);
    // 2 is SQLite's value for incremental auto-vacuum. It has to be set before the first table
    // exists, or it takes effect only after a VACUUM, so a fresh file is the place to check it.
    EXPECT_EQ(*(*database)->QueryInt("PRAGMA auto_vacuum"), 2);
    // SQLite keeps this setting per connection, not in the file, so it tells about the opened
    // connection.
    EXPECT_EQ(*(*database)->QueryInt("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(test::modeOf(cfg.DBPath()), 0600);
}

TEST_F(BootstrapTest, DamagedDatabaseIsReplacedByTheNewestSoundBackup) {
    makeDatabase(cfg.BackupDir() + "/mavlet_2026-01-01_10-00.db", "older-good");
    makeDatabase(cfg.BackupDir() + "/mavlet_2026-02-01_10-00.db", "newest-bad");
    damageIndex(cfg.BackupDir() + "/mavlet_2026-02-01_10-00.db");
    makeDatabase(cfg.DBPath(), "live");
    damageIndex(cfg.DBPath());
    test::writeFile(cfg.DBPath() + "-wal", "stale wal");

    testing::internal::CaptureStderr();
    auto database = app::openDatabase(cfg);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(database.ok()) << database.error().message << log;
    // The newer backup has a damaged index, so this marker shows that backups are checked before
    // use and that the search goes on to the next older one.
    EXPECT_EQ(markerOf(**database), "older-good");
    EXPECT_NE(log.find("Database integrity check failed"), std::string::npos);
    EXPECT_NE(log.find("Database restored from backup successfully"), std::string::npos);
    // The damaged set went aside together.
    EXPECT_TRUE(test::exists(cfg.DBPath() + ".corrupt"));
    // Compares content, not existence: the restored database runs in WAL mode and may have a log
    // of its own under this name.
    EXPECT_NE(test::readFile(cfg.DBPath() + "-wal"), "stale wal");
    // The backup was made by hand without any migration, so reaching the latest version shows that
    // migrations also run on a restored file.
    EXPECT_EQ(*db::SchemaVersion(**database), latestVersion());
}

// Opens as the server's start does, reporting whether the check was deferred.
bool openDeferred(const config::Config& cfg, std::string* marker = nullptr, std::string* log = nullptr) {
    // Passing a StartupCheck is what sets this open apart from the plain ones. The marker is read
    // before Close, and no clean stop is recorded afterwards, so a following open counts as one
    // after an unclean end. A failed open also returns false, but has already failed the test.
    app::StartupCheck check;
    testing::internal::CaptureStderr();
    auto database = app::openDatabase(cfg, &check);
    const std::string captured = testing::internal::GetCapturedStderr();
    if (log) *log = captured;
    EXPECT_TRUE(database.ok()) << captured;
    if (!database.ok()) return false;
    if (marker) *marker = markerOf(**database);
    (*database)->Close();
    return check.deferred;
}

TEST_F(BootstrapTest, OnlyAFileUntouchedSinceACleanStopOpensBeforeItsCheck) {
    makeDatabase(cfg.DBPath(), "live");
    app::recordCleanClose(cfg);
    std::string log;
    // The first open uses up the record of the clean stop, so the second one below, with the file
    // otherwise left alone, must check before it opens.
    EXPECT_TRUE(openDeferred(cfg, nullptr, &log));
    EXPECT_NE(log.find("its quick check runs in the background"), std::string::npos) << log;
    EXPECT_FALSE(test::exists(cfg.DBPath() + ".closed-cleanly")) << "a crash of this run must count as unclean";
    EXPECT_FALSE(openDeferred(cfg)) << "no clean stop was recorded for the last run";

    // Written after the stop: the stamp no longer matches.
    app::recordCleanClose(cfg);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(cfg.DBPath().c_str(), &h), SQLITE_OK);
    // Leaving WAL mode first makes the update land in the main file itself, so it is that file
    // which differs from what was recorded.
    ASSERT_EQ(sqlite3_exec(h, "PRAGMA journal_mode=DELETE; UPDATE marker SET v='changed'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    EXPECT_FALSE(openDeferred(cfg));

    // Writes still in a write-ahead log: nothing is recorded.
    test::writeFile(cfg.DBPath() + "-wal", "pending writes");
    app::recordCleanClose(cfg);
    EXPECT_FALSE(test::exists(cfg.DBPath() + ".closed-cleanly"));
}

TEST_F(BootstrapTest, DamageBehindACleanStopIsFoundBesideRequestsAndRestoredAtTheNextStart) {
    makeDatabase(cfg.BackupDir() + "/mavlet_2026-01-01_10-00.db", "backup");
    makeDatabase(cfg.DBPath(), "live");
    // The damage is done before the stop is recorded, so the record matches the damaged file and
    // the next open has no reason to check first.
    damageIndex(cfg.DBPath());  // after the stop, without a trace in size or time
    app::recordCleanClose(cfg);

    app::StartupCheck check;
    testing::internal::CaptureStderr();
    auto database = app::openDatabase(cfg, &check);
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE(check.deferred);
    // False means damage was found. The open database is not swapped under its users; the log only
    // announces the restore for the next start.
    EXPECT_FALSE(app::runDeferredIntegrityCheck(**database, cfg));
    (*database)->Close();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the automatic restore runs at the next start"), std::string::npos) << log;

    std::string marker;
    // With no clean stop recorded since, this start is not deferred: it checks first, finds the
    // damage and has the backup in place before the open returns.
    EXPECT_FALSE(openDeferred(cfg, &marker, &log));
    EXPECT_EQ(marker, "backup");
    EXPECT_NE(log.find("Database restored from backup successfully"), std::string::npos) << log;
}

TEST_F(BootstrapTest, FileThatIsNoDatabaseIsRestoredToo) {
    makeDatabase(cfg.BackupDir() + "/velko_2026-01-01_10-00.db", "backup");
    // An empty file (a backup whose snapshot never ran) reads as a sound empty database: passed over.
    test::writeFile(cfg.BackupDir() + "/mavlet_2026-03-01_10-00.db", "");
    // Two pages' worth of bytes without the SQLite header, so the file is refused as no database
    // at all, unlike damageIndex, which leaves the header valid.
    test::writeFile(cfg.DBPath(), std::string(8192, 'G'));
    testing::internal::CaptureStderr();
    auto database = app::openDatabase(cfg);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(database.ok()) << database.error().message;
    EXPECT_EQ(markerOf(**database), "backup");
}

// A valid database file without a single table (what a start that never got
// to its migrations leaves).
void makeSchemaLess(const std::string& path) {
    // Opening alone writes nothing; setting user_version makes SQLite write the first page. The
    // size check at the end keeps this case distinct from the empty file.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    ASSERT_GT(std::filesystem::file_size(path), 0u);
}

TEST_F(BootstrapTest, FileThatIsNoDatabaseWithoutBackupIsFatal) {
    test::writeFile(cfg.DBPath(), std::string(8192, 'G'));
    testing::internal::CaptureStderr();
    auto database = app::openDatabase(cfg);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(database.ok());
    EXPECT_EQ(database.error().message,
              "database error: " + cfg.DBPath() +
                  " is damaged (file is not a database) and no backup exists to restore it from; the file was left "
                  "as it is: move it aside (for example to " +
                  cfg.DBPath() + ".corrupt) and start again to begin with an empty library");
    EXPECT_NE(log.find("Database integrity check failed"), std::string::npos) << log;
    // Compared byte for byte, because the error message promises that the file was left as it is.
    EXPECT_EQ(test::readFile(cfg.DBPath()), std::string(8192, 'G')) << "the damaged file stays untouched";
    EXPECT_FALSE(test::exists(cfg.DBPath() + "-wal"));
    EXPECT_FALSE(test::exists(cfg.DBPath() + ".corrupt"));

    // Backups that fail their own check are no way out either.
    makeSchemaLess(cfg.BackupDir() + "/mavlet_2026-01-01_10-00.db");
    // Together with the schema-less file this makes two backups, each unusable in its own way,
    // which is the count the message must give.
    test::writeFile(cfg.BackupDir() + "/mavlet_2026-02-01_10-00.db", std::string(4096, 'x'));
    testing::internal::CaptureStderr();
    database = app::openDatabase(cfg);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(database.ok());
    EXPECT_NE(database.error().message.find("and none of the 2 backups in " + cfg.BackupDir() +
                                            " passes its check to restore it from"),
              std::string::npos)
        << database.error().message;
    EXPECT_EQ(test::readFile(cfg.DBPath()), std::string(8192, 'G'));
}

// An empty file and a database without a schema hold nothing of a library:
// with backups beside them they are damage, without any a new library.
TEST_F(BootstrapTest, AFileWithoutASchemaIsRestoredWhenBackupsExistAndANewLibraryOtherwise) {
    struct Case {
        const char* name;
        // A std::function lets the table hold both a lambda and the plain helper makeSchemaLess.
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"empty file", [](const std::string& p) { test::writeFile(p, ""); }},
        {"database without tables", makeSchemaLess},
    };
    for (const auto& c : cases) {
        for (const bool withBackups : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withBackups ? ", backups beside" : ", no backups"));
            std::filesystem::remove_all(cfg.BackupDir());
            std::filesystem::create_directories(cfg.BackupDir());
            // All four rounds share one data directory, so anything left by the round before, a
            // .corrupt file above all, would spoil the checks of the next. Removing a file that
            // does not exist is no error.
            for (const char* suffix : {"", "-wal", "-shm", ".corrupt", ".corrupt-wal", ".corrupt-shm"})
                std::filesystem::remove(cfg.DBPath() + suffix);
            if (withBackups) {
                // Ten rows are enough here, since nothing damages these files and the index need
                // not be large.
                makeDatabase(cfg.BackupDir() + "/mavlet_2026-01-01_10-00.db", "older", 10);
                makeDatabase(cfg.BackupDir() + "/mavlet_2026-02-01_10-00.db", "newest", 10);
                // Newer still, but no copy of a library: passed over.
                makeSchemaLess(cfg.BackupDir() + "/mavlet_2026-03-01_10-00.db");
                test::writeFile(cfg.BackupDir() + "/velko_2026-04-01_10-00.db", "");
            }
            c.make(cfg.DBPath());
            // Taken before the open, which moves or fills the file; it is compared later with the
            // copy set aside.
            const std::string bad = test::readFile(cfg.DBPath());

            testing::internal::CaptureStderr();
            auto database = app::openDatabase(cfg);
            const std::string log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(database.ok()) << database.error().message << log;
            EXPECT_EQ(*db::SchemaVersion(**database), latestVersion());
            if (withBackups) {
                // The April and March files are newer but hold no library, so the search passes
                // both and takes February, not January.
                EXPECT_EQ(markerOf(**database), "newest");
                EXPECT_NE(log.find("holds no schema while backups exist"), std::string::npos) << log;
                EXPECT_NE(log.find("Database restored from backup successfully"), std::string::npos) << log;
                ASSERT_TRUE(test::exists(cfg.DBPath() + ".corrupt"));
                EXPECT_EQ(test::readFile(cfg.DBPath() + ".corrupt"), bad);
            } else {
                EXPECT_EQ(markerOf(**database), "<none>");
                EXPECT_EQ(log.find("restored"), std::string::npos) << log;
                EXPECT_FALSE(test::exists(cfg.DBPath() + ".corrupt"));
            }
            (*database)->Close();
        }
    }
}

TEST_F(BootstrapTest, StagedRestoreReplacesTheDatabaseAndKeepsTheOldSetAside) {
    makeDatabase(cfg.DBPath(), "live");
    test::writeFile(cfg.DBPath() + "-wal", "live wal");
    makeDatabase(dir.file("restore_pending.db"), "staged");
    testing::internal::CaptureStderr();
    // Called on its own before openDatabase, so the file moves can be checked before an open
    // creates new files beside the database.
    app::applyPendingRestore(cfg.DataDir);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(test::exists(dir.file("restore_pending.db")));
    EXPECT_FALSE(test::exists(cfg.DBPath() + "-wal")) << "a stale WAL must not meet the restored file";
    // The old log keeps its -wal ending after the new base name, so the set put aside still fits
    // together as a database and its log.
    EXPECT_EQ(test::readFile(cfg.DBPath() + ".before-restore-wal"), "live wal");
    auto database = app::openDatabase(cfg);
    ASSERT_TRUE(database.ok());
    EXPECT_EQ(markerOf(**database), "staged");
}

TEST_F(BootstrapTest, DamagedStagedRestoreIsNotApplied) {
    makeDatabase(cfg.DBPath(), "live");
    makeDatabase(dir.file("restore_pending.db"), "staged");
    damageIndex(dir.file("restore_pending.db"));
    testing::internal::CaptureStderr();
    app::applyPendingRestore(cfg.DataDir);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("failed its integrity check"), std::string::npos);
    // The refused file stays where it was staged, and the open that follows still finds the live
    // database in place.
    EXPECT_TRUE(test::exists(dir.file("restore_pending.db")));
    auto database = app::openDatabase(cfg);
    ASSERT_TRUE(database.ok());
    EXPECT_EQ(markerOf(**database), "live");
}

TEST_F(BootstrapTest, LegacyNamesReachTheCurrentNameInOneStart) {
    makeDatabase(dir.file("zolvo.db"), "ancient");
    testing::internal::CaptureStderr();
    auto database = app::openDatabase(cfg);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(database.ok());
    EXPECT_EQ(markerOf(**database), "ancient");
    // Both renames must show in the log of a single open, the second taking up the name the first
    // one produced; the marker shows that the content came along.
    EXPECT_NE(log.find("Database renamed from zolvo.db to velko.db"), std::string::npos);
    EXPECT_NE(log.find("Database renamed from velko.db to mavlet.db"), std::string::npos);
}
