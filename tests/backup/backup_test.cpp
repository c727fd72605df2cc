// Backup names, snapshots, retention, listing and the check of the newest
// backup, on a real migrated database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <utime.h>

#include "backup/backup.h"
#include "db/backup_files.h"
#include "db/db.h"
#include "db/writer.h"
#include "platform/text.h"
#include "support/testsupport.h"

using namespace mavlet;
namespace fs = std::filesystem;

namespace {

// A local moment, as the backup names show it.
std::time_t localTime(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0: May 2026 is 126 and 4.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Lets mktime work out whether summer time applies, so the names show the hour asked for in
    // winter and summer alike.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Keeps the order of BackupsNewestFirst, so comparing with a list checks the order as well as the
// set of files.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& p : db::BackupsNewestFirst(dir)) out.push_back(fs::path(p).filename().string());
    return out;
}

// Gives each test a migrated database in a temporary folder, with a backup folder below it. Its
// two tags and one person are the base of the counts later tests expect: a backup taken after one
// more tag reports three.
class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
        ASSERT_TRUE(database
                        ->ExecScript("INSERT INTO tags (name) VALUES ('Strand'), ('Berge');"
                                     "INSERT INTO persons (name) VALUES ('Anna');")
                        .ok());
    }
    void TearDown() override { database->Close(); }

    // A stand-in backup file (content does not matter to the retention), with a row.
    void putBackup(const std::string& name, bool withRow = true) {
        // Ten bytes, the size recorded below and the one the listing test expects from the folder.
        test::writeFile(backupDir + "/" + name, "old backup");
        if (withRow) {
            ASSERT_TRUE(backup::Record(*database, backupDir + "/" + name, 10, true).ok());
        }
    }
    // Counts rows by the full path, the key that ties a row to its file. A failed query gives -1,
    // so that an expected 0 cannot pass by mistake.
    int64_t rowsOf(const std::string& name) {
        auto n = database->QueryInt("SELECT COUNT(*) FROM backups WHERE file_path = ?", backupDir + "/" + name);
        return n.ok() ? n->value_or(0) : -1;
    }

    // Declared first because members are initialised in this order and backupDir is built from it.
    test::TempDir dir;
    std::string backupDir = dir.file("backups");
    db::DB database;
};

}  // namespace

// Zero-padded fields make the text order of the names the order of time; the seconds do not show.
TEST_F(BackupTest, NamesCarryTheLocalMinute) {
    EXPECT_EQ(backup::FileName(localTime(2026, 5, 1, 14, 30)), "mavlet_2026-05-01_14-30.db");
    EXPECT_EQ(backup::FileName(localTime(2026, 12, 31, 9, 5)), "mavlet_2026-12-31_09-05.db");
}

TEST_F(BackupTest, SnapshotIsAPrivateSoundCopyAndASecondOneInTheSameMinuteIsRefused) {
    const std::time_t now = localTime(2026, 5, 1, 14, 30);
    // Creates the folder and an empty file under the final name. Snapshot then fills that name,
    // and a second run finds it taken.
    auto path = backup::Reserve(backupDir, now);
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(test::modeOf(backupDir), 0700);
    ASSERT_TRUE(backup::Snapshot(*database, *path).ok());
    EXPECT_EQ(test::modeOf(*path), 0600);
    auto integrity = backup::IntegrityOf(*path);
    ASSERT_TRUE(integrity.ok()) << integrity.error().message;
    EXPECT_EQ(*integrity, "ok");
    const std::string first = test::readFile(*path);

    // Twenty seconds later is still 14:30, hence the same name. Reserve has no second choice and
    // answers EEXIST; ReserveUnused is the one that looks for another name.
    auto again = backup::Reserve(backupDir, now + 20);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(test::readFile(*path), first);
}

// A backup of a moment whose names are taken gets the next free one; the
// files already there are never touched.
TEST_F(BackupTest, ABackupOfATakenMomentGetsTheSecondsThenACounter) {
    const std::time_t now = localTime(2026, 12, 17, 19, 46) + 7;
    struct Case {
        int attempt;
        const char* name;
    };
    // Attempt 0 is the plain minute, attempt 1 adds the seconds, and from attempt 2 on the attempt
    // itself is the counter. It has no leading zeros, so _11 sorts before _2 as text and the order
    // must read it as a number.
    const Case names[] = {{0, "mavlet_2026-12-17_19-46.db"},
                          {1, "mavlet_2026-12-17_19-46-07.db"},
                          {2, "mavlet_2026-12-17_19-46-07_2.db"},
                          {11, "mavlet_2026-12-17_19-46-07_11.db"}};
    for (const auto& c : names) EXPECT_EQ(backup::FileName(now, c.attempt), c.name) << c.attempt;
    EXPECT_EQ(backup::FileName(now), "mavlet_2026-12-17_19-46.db");

    // Takes the plain minute, so the first round starts at the seconds. Each round leaves its file
    // in place and so pushes the next one further: -07, then _2, then _3.
    test::writeFile(backupDir + "/mavlet_2026-12-17_19-46.db", "the restore point");
    for (const char* expected :
         {"mavlet_2026-12-17_19-46-07.db", "mavlet_2026-12-17_19-46-07_2.db", "mavlet_2026-12-17_19-46-07_3.db"}) {
        auto path = backup::ReserveUnused(backupDir, now);
        ASSERT_TRUE(path.ok()) << path.error().message;
        EXPECT_EQ(*path, backupDir + "/" + expected);
        EXPECT_EQ(test::modeOf(*path), 0600);
        ASSERT_TRUE(backup::Snapshot(*database, *path).ok());
    }
    EXPECT_EQ(test::readFile(backupDir + "/mavlet_2026-12-17_19-46.db"), "the restore point");
    // A free minute is taken as it is.
    auto later = backup::ReserveUnused(backupDir, now + 60);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(*later, backupDir + "/mavlet_2026-12-17_19-47.db");
}

// A snapshot cut short leaves no file under a backup's name and no temporary,
// and the backup of the same minute stays as it was.
TEST_F(BackupTest, ASnapshotCutShortLeavesTheOtherBackupsOfItsMinuteAsTheyWere) {
    const std::time_t now = localTime(2026, 5, 1, 14, 30);
    auto first = backup::Reserve(backupDir, now);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(backup::Snapshot(*database, *first).ok());
    const std::string bytes = test::readFile(*first);

    // A file-size limit cuts the snapshot short, even for root.
    ASSERT_TRUE(database->Writer().Exec("INSERT INTO tags (name) VALUES ('Wald')").ok());
    auto second = backup::ReserveUnused(backupDir, now);
    ASSERT_TRUE(second.ok()) << second.error().message;
    Status cut;
    ASSERT_TRUE(test::withFileSizeLimit(4096, [&] { cut = backup::Snapshot(*database, *second); }));
    EXPECT_FALSE(cut.ok());
    // Reads the whole folder, not just backup names, so a temporary or a journal left behind would
    // show. The name reserved for the second backup must be gone as well.
    EXPECT_EQ(test::entryNames(backupDir), std::vector<std::string>{"mavlet_2026-05-01_14-30.db"});
    EXPECT_EQ(test::readFile(*first), bytes);
}

// The backups of one minute in the order they were made, whichever prefix
// they carry: the plain minute (the first of its minute), then by seconds,
// then by the counter as a number.
TEST_F(BackupTest, BackupsOfOneMinuteAreOrderedByTheMomentInTheirNames) {
    // The minute decides first, across both prefixes, so velko's 19-46-05 stands between the plain
    // 19-46 and mavlet's 19-46-07. Read as text, _2 would sort above _10 and count as the newer
    // one.
    const std::vector<std::string> newestFirst = {
        "mavlet_2026-12-17_19-47.db",      "mavlet_2026-12-17_19-46-59.db", "mavlet_2026-12-17_19-46-07_10.db",
        "mavlet_2026-12-17_19-46-07_2.db", "mavlet_2026-12-17_19-46-07.db", "velko_2026-12-17_19-46-05.db",
        "mavlet_2026-12-17_19-46.db",      "velko_2026-12-17_19-45-30.db",  "mavlet_2026-12-16_23-59.db",
    };
    fs::create_directories(backupDir);
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) test::writeFile(backupDir + "/" + *it, "x");
    EXPECT_EQ(namesIn(backupDir), newestFirst);
}

// Retention, the check and the restore read the order of the names: a backup
// of a taken minute counts as the newer one.
TEST_F(BackupTest, TheBackupsOfOneMinuteAreKeptVerifiedAndRestoredNewestFirst) {
    const std::time_t now = localTime(2026, 12, 17, 19, 46) + 7;
    testing::internal::CaptureStderr();
    backup::RunAutoBackup(*database, backupDir, 10, now);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> manual;
    for (const char* tag : {"Eins", "Zwei"}) {
        // One more tag before each copy tells them apart: manual[0] holds three and manual[1]
        // four, so a tagsCount of 4 below proves which file was opened.
        ASSERT_TRUE(database->Writer().Exec("INSERT INTO tags (name) VALUES (?)", tag).ok());
        auto path = backup::ReserveUnused(backupDir, now);
        ASSERT_TRUE(path.ok()) << path.error().message;
        ASSERT_TRUE(backup::Snapshot(*database, *path).ok());
        ASSERT_TRUE(backup::Record(*database, *path, backup::FileSize(*path), false).ok());
        manual.push_back(*path);
    }

    auto v = backup::VerifyNewest(backupDir);
    EXPECT_EQ(v.path, manual[1]);
    EXPECT_EQ(v.tagsCount, 4);

    // Three files with two to keep: the automatic one goes, being the oldest by name, and its row
    // goes with it.
    EXPECT_EQ(backup::Rotate(*database, backupDir, 2, manual[1]), 1);
    EXPECT_EQ(namesIn(backupDir),
              (std::vector<std::string>{"mavlet_2026-12-17_19-46-07_2.db", "mavlet_2026-12-17_19-46-07.db"}));
    EXPECT_EQ(rowsOf("mavlet_2026-12-17_19-46.db"), 0);

    // The older of the two is asked for, and the pending file must be a copy of that one, not of
    // the newest.
    const auto staged = backup::StageRestore(dir.path(), backupDir, manual[0]);
    ASSERT_EQ(staged.fault, backup::RestoreFault::None) << staged.detail;
    EXPECT_EQ(test::readFile(dir.file("restore_pending.db")), test::readFile(manual[0]));
}

TEST_F(BackupTest, AFailedSnapshotRemovesOnlyTheFileItsRunReserved) {
    putBackup("mavlet_2026-04-30_10-00.db");
    auto path = backup::Reserve(backupDir, localTime(2026, 5, 1, 14, 30));
    ASSERT_TRUE(path.ok());
    // Something else wrote into the reserved file: the snapshot cannot go there.
    test::writeFile(*path, "not empty any more");
    Status st = backup::Snapshot(*database, *path);
    EXPECT_FALSE(st.ok());
    // The reserved name is removed although its content came from elsewhere: left there, it would
    // be listed as a backup and count as the newest.
    EXPECT_FALSE(test::exists(*path));
    EXPECT_EQ(namesIn(backupDir), std::vector<std::string>{"mavlet_2026-04-30_10-00.db"});
}

TEST_F(BackupTest, AutomaticBackupIsVerifiedRecordedAndLogged) {
    const std::time_t now = localTime(2026, 5, 1, 14, 30);
    testing::internal::CaptureStderr();
    backup::RunAutoBackup(*database, backupDir, 10, now);
    testing::internal::GetCapturedStderr();
    const std::string path = backupDir + "/mavlet_2026-05-01_14-30.db";
    ASSERT_TRUE(test::exists(path));
    EXPECT_EQ(test::modeOf(path), 0600);
    // Matching on the size as well means the row must carry the file's real size.
    auto row = database->QueryInt("SELECT is_auto FROM backups WHERE file_path = ? AND file_size = ?", path,
                                  backup::FileSize(path));
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->value_or(-1), 1);

    // A start in the minute of another backup (a manual one, say) takes a
    // name of its own; the first file stays as it was.
    const std::string before = test::readFile(path);
    ASSERT_TRUE(database->Writer().Exec("INSERT INTO tags (name) VALUES ('Wald')").ok());
    testing::internal::CaptureStderr();
    backup::RunAutoBackup(*database, backupDir, 10, now + 12);
    const std::string log = testing::internal::GetCapturedStderr();
    // RunAutoBackup reports a failure in its log, so the log has to be searched for one.
    EXPECT_EQ(log.find("Auto-backup failed"), std::string::npos) << log;
    EXPECT_EQ(test::readFile(path), before);
    EXPECT_EQ(rowsOf("mavlet_2026-05-01_14-30.db"), 1);
    EXPECT_EQ(namesIn(backupDir),
              (std::vector<std::string>{"mavlet_2026-05-01_14-30-12.db", "mavlet_2026-05-01_14-30.db"}));
    EXPECT_EQ(rowsOf("mavlet_2026-05-01_14-30-12.db"), 1);
    // Three tags: the third was added after the first backup, so the newer file was read.
    EXPECT_EQ(backup::VerifyNewest(backupDir).tagsCount, 3);
}

// Many backups in one minute: each takes a name that sorts after the others
// of its minute, also once retention has freed the minute's first names, so
// the newest stays the newest for the check, the restore and the retention.
TEST_F(BackupTest, ABackupNeverTakesANameThatRetentionFreed) {
    const std::time_t minute = localTime(2026, 12, 17, 19, 46);
    std::vector<std::string> made;
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(i);
        // One tag per round makes each backup's count unique: round i reports 2 + i + 1 tags.
        ASSERT_TRUE(database->Writer().Exec("INSERT INTO tags (name) VALUES (?)", strprintf("Tag %d", i)).ok());
        // The first seven in one second, the others one second apart.
        const std::time_t now = minute + 7 + std::max(0, i - 6);
        // From round 10 on, the rotation below deletes the oldest file, first the plain 19-46.
        // Taking that free name again would make the new backup sort as the oldest of its minute,
        // and the next rotation would delete it. The name must therefore come after those still
        // there, not just be unused.
        auto path = backup::ReserveUnused(backupDir, now);
        ASSERT_TRUE(path.ok()) << path.error().message;
        EXPECT_EQ(std::find(made.begin(), made.end(), *path), made.end()) << *path << " was taken before";
        ASSERT_TRUE(backup::Snapshot(*database, *path).ok());
        ASSERT_TRUE(backup::Record(*database, *path, backup::FileSize(*path), false).ok());
        made.push_back(*path);
        backup::Rotate(*database, backupDir, backup::kManualRetain, *path);

        const auto v = backup::VerifyNewest(backupDir);
        EXPECT_EQ(v.path, *path);
        EXPECT_EQ(v.tagsCount, 3 + i) << "the check reads the backup just made";
    }
    // Rounds 0 to 6 share the second 07: plain minute, seconds, then counters 2 to 6. Round 7 is
    // the first at 08 and needs no counter.
    EXPECT_EQ(fs::path(made[0]).filename(), "mavlet_2026-12-17_19-46.db");
    EXPECT_EQ(fs::path(made[1]).filename(), "mavlet_2026-12-17_19-46-07.db");
    EXPECT_EQ(fs::path(made[6]).filename(), "mavlet_2026-12-17_19-46-07_6.db");
    EXPECT_EQ(fs::path(made[7]).filename(), "mavlet_2026-12-17_19-46-08.db");
    // Retention kept the ten made last.
    std::vector<std::string> newest;
    // Walks back from made[13] to made[4], which is the newest-first order of the folder.
    for (auto it = made.rbegin(); it != made.rbegin() + 10; ++it) newest.push_back(fs::path(*it).filename().string());
    EXPECT_EQ(namesIn(backupDir), newest);
    EXPECT_EQ(database->QueryInt("SELECT COUNT(*) FROM backups")->value_or(0), 10);
}

// A copy put into the folder by hand under a name of its own is listed, but
// never taken as newer than a backup whose name carries its date: not by the
// check, not by the restore's choice, and retention neither keeps it in a
// dated backup's place nor deletes it.
TEST_F(BackupTest, AFileOfAnotherNameIsListedButNeverNewerThanADatedOne) {
    fs::create_directories(backupDir);
    // Writes a copy with exactly this many media rows, so that the count the check reports tells
    // which file it opened. The delete keeps the rows of the call before out of the copy.
    auto withMedia = [&](const std::string& name, int media) {
        ASSERT_TRUE(database->ExecScript("DELETE FROM media").ok());
        for (int i = 0; i < media; ++i) {
            ASSERT_TRUE(database->Writer()
                            .Exec("INSERT INTO media (chiffre, original_name, media_type, path) VALUES (?, ?, "
                                  "'photo', ?)",
                                  strprintf("HAND%04d", i), strprintf("p%d", i), strprintf("p%d.jpg", i))
                            .ok());
        }
        ASSERT_TRUE(db::VacuumInto(*database, backupDir + "/" + name).ok());
    };
    withMedia("velko_2026-03-01_10-00.db", 2);
    withMedia("mavlet_2026-04-01_10-00.db", 4);
    withMedia("mavlet_before-upgrade.db", 1);
    withMedia("mavlet_2026-04-01_10-00 copy.db", 1);
    // Dated names come first, newest to oldest across prefixes; names without a readable date
    // follow, even the one that starts with a date.
    const std::vector<std::string> order = {"mavlet_2026-04-01_10-00.db", "velko_2026-03-01_10-00.db",
                                            "mavlet_2026-04-01_10-00 copy.db", "mavlet_before-upgrade.db"};
    EXPECT_EQ(namesIn(backupDir), order);

    const auto v = backup::VerifyNewest(backupDir);
    EXPECT_EQ(v.path, backupDir + "/mavlet_2026-04-01_10-00.db");
    EXPECT_EQ(v.mediaCount, 4);

    auto listed = backup::List(*database, backupDir);
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> listedNames;
    for (const auto& e : *listed) listedNames.push_back(fs::path(e.filePath).filename().string());
    EXPECT_EQ(listedNames, order);

    // Keeping one leaves the April backup and deletes March. The two undated files neither use up
    // that place nor count among the files to delete, so the result is 1.
    EXPECT_EQ(backup::Rotate(*database, backupDir, 1, backupDir + "/mavlet_2026-04-01_10-00.db"), 1);
    EXPECT_EQ(namesIn(backupDir),
              (std::vector<std::string>{"mavlet_2026-04-01_10-00.db", "mavlet_2026-04-01_10-00 copy.db",
                                        "mavlet_before-upgrade.db"}));
    // Nor does the start take an empty one for a leftover of its own.
    test::writeFile(backupDir + "/mavlet_empty by hand.db", "");
    // The time passed lies after the file was written, so its age is not what spares it: the name
    // is.
    EXPECT_EQ(backup::RemoveLeftovers(backupDir, std::chrono::system_clock::now() + std::chrono::seconds(2)), 0);
    EXPECT_TRUE(test::exists(backupDir + "/mavlet_empty by hand.db"));

    // Alone, such a copy is the newest there is.
    for (const auto& name :
         {"mavlet_2026-04-01_10-00.db", "mavlet_2026-04-01_10-00 copy.db", "mavlet_empty by hand.db"}) {
        fs::remove(backupDir + "/" + name);
    }
    // With no dated name left, the check falls back to the undated one instead of reporting
    // nothing.
    EXPECT_EQ(backup::VerifyNewest(backupDir).path, backupDir + "/mavlet_before-upgrade.db");
}

// The forms of the names backups carry, and what each reads as.
TEST(BackupNames, StampsOfTheFormsTheServerWrites) {
    struct Case {
        const char* name;
        std::optional<db::BackupStamp> stamp;
    };
    // A stamp is the minute as text, then seconds and counter, which keep their defaults when the
    // name has none. Names that stray from the form yield no stamp at all rather than part of one:
    // a one-digit second, an empty or negative counter, text after the minute, and SQLite's
    // journal beside a backup.
    const Case cases[] = {
        {"mavlet_2026-12-17_19-46.db", db::BackupStamp{"2026-12-17_19-46"}},
        {"velko_2025-01-01_08-00.db", db::BackupStamp{"2025-01-01_08-00"}},
        {"mavlet_2026-12-17_19-46-07.db", db::BackupStamp{"2026-12-17_19-46", 7}},
        {"mavlet_2026-12-17_19-46-07_12.db", db::BackupStamp{"2026-12-17_19-46", 7, 12}},
        {"mavlet_before-upgrade.db", std::nullopt},
        {"mavlet_2026-12-17_19-46 copy.db", std::nullopt},
        {"mavlet_2026-12-17_19-4x.db", std::nullopt},
        {"mavlet_2026-12-17_19-46-7.db", std::nullopt},
        {"mavlet_2026-12-17_19-46-07_.db", std::nullopt},
        {"mavlet_2026-12-17_19-46-07_-2.db", std::nullopt},
        {"mavlet_2026-12-17.db", std::nullopt},
        {"other_2026-12-17_19-46.db", std::nullopt},
        {"mavlet_2026-12-17_19-46.db-journal", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(db::BackupStampOf(c.name), c.stamp) << c.name;
}

// Retention keeps the newest files by the date in the name (both prefixes
// together), never the one its own run made, and deletes the rows of the
// files it deletes.
TEST_F(BackupTest, RetentionKeepsTheNewestByNameDate) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        int64_t retain;
        size_t left;
        std::vector<std::string> gone;
    };
    // One March file under the other prefix and eleven of April; the run's own backup makes
    // thirteen, so keeping ten deletes three.
    std::vector<std::string> twelve = {"velko_2026-03-01_08-00.db"};
    for (int day = 1; day <= 11; ++day) twelve.push_back(strprintf("mavlet_2026-04-%02d_10-00.db", day));
    // Ten files dated after the new backup, which therefore sorts last of eleven. Retention spares
    // it by its path and deletes the oldest of the others, 2099-01-01, instead.
    std::vector<std::string> future;
    for (int day = 1; day <= 10; ++day) future.push_back(strprintf("mavlet_2099-01-%02d_10-00.db", day));
    const Case cases[] = {
        {"12 files, keep 10: the three oldest go, the former-version file first",
         twelve,
         10,
         10,
         {"velko_2026-03-01_08-00.db", "mavlet_2026-04-01_10-00.db", "mavlet_2026-04-02_10-00.db"}},
        {"a retain below 1 counts as 10", twelve, 0, 10, {"velko_2026-03-01_08-00.db"}},
        {"a negative retain counts as 10", twelve, -3, 10, {"mavlet_2026-04-02_10-00.db"}},
        {"future-dated files never push out the new backup", future, 10, 10, {"mavlet_2099-01-01_10-00.db"}},
    };
    const std::string made = "mavlet_2026-05-01_14-30.db";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(backupDir, ec);
        // Rows outlive the folder's files, so they are cleared too; the row count at the end would
        // include them otherwise.
        ASSERT_TRUE(database->ExecScript("DELETE FROM backups").ok());
        fs::create_directories(backupDir);
        // These files are no databases. The new copy holds no media either, yet they still rotate
        // out: a file whose media cannot be counted is not kept beyond the retention.
        for (const auto& name : c.before) putBackup(name);

        testing::internal::CaptureStderr();
        backup::RunAutoBackup(*database, backupDir, c.retain, localTime(2026, 5, 1, 14, 30));
        testing::internal::GetCapturedStderr();

        const auto left = namesIn(backupDir);
        EXPECT_EQ(left.size(), c.left);
        EXPECT_NE(std::find(left.begin(), left.end(), made), left.end());
        for (const auto& name : c.gone) {
            EXPECT_EQ(std::find(left.begin(), left.end(), name), left.end()) << name;
            EXPECT_EQ(rowsOf(name), 0) << name;
        }
        // Each remaining file has its row, and no row is left of a deleted one.
        auto rows = database->QueryInt("SELECT COUNT(*) FROM backups");
        EXPECT_EQ(rows->value_or(0), static_cast<int64_t>(c.left));
    }
}

// A library that came back empty (a lost or emptied database file) makes a
// copy without media; the backups that still hold the media must outlive it.
TEST_F(BackupTest, ACopyWithoutMediaNeverRotatesOutTheBackupsThatHoldMedia) {
    auto copyAs = [&](const std::string& name, int media) {
        ASSERT_TRUE(database->ExecScript("DELETE FROM media").ok());
        for (int i = 0; i < media; ++i) {
            ASSERT_TRUE(database->Writer()
                            .Exec("INSERT INTO media (chiffre, original_name, media_type, path) VALUES (?, ?, "
                                  "'photo', ?)",
                                  strprintf("CHIF%04d", i), strprintf("p%d.jpg", i), strprintf("p%d.jpg", i))
                            .ok());
        }
        ASSERT_TRUE(db::VacuumInto(*database, backupDir + "/" + name).ok());
        ASSERT_TRUE(
            backup::Record(*database, backupDir + "/" + name, backup::FileSize(backupDir + "/" + name), true).ok());
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> before;  // file name, media rows
        // Media in the live database, and so in the copy the run makes.
        int liveMedia;
        std::vector<std::string> left;
        int keptForMedia;  // 0: no line about kept backups
    };
    const std::string made = "mavlet_2026-05-01_14-30.db";
    // Two are kept by count, the new backup among them. Case one: the new copy is empty, so 04-02
    // and 04-01 stay beyond the count because they hold media. Case two: 04-03 and 04-02 are empty
    // and go, while 04-01 stays. Case three: the new copy holds one media row, so plain counting
    // applies and both 04-02 and 04-01 go.
    const Case cases[] = {
        {"every backup with media stays beside the empty copy",
         {{"mavlet_2026-04-01_10-00.db", 2}, {"velko_2026-04-02_10-00.db", 3}, {"mavlet_2026-04-03_10-00.db", 4}},
         0,
         {made, "mavlet_2026-04-03_10-00.db", "velko_2026-04-02_10-00.db", "mavlet_2026-04-01_10-00.db"},
         2},
        {"earlier empty copies beyond the retention still go",
         {{"mavlet_2026-04-01_10-00.db", 2},
          {"mavlet_2026-04-02_10-00.db", 0},
          {"mavlet_2026-04-03_10-00.db", 0},
          {"mavlet_2026-04-04_10-00.db", 0}},
         0,
         {made, "mavlet_2026-04-04_10-00.db", "mavlet_2026-04-01_10-00.db"},
         1},
        {"a copy that holds media rotates as ever",
         {{"mavlet_2026-04-01_10-00.db", 2}, {"mavlet_2026-04-02_10-00.db", 3}, {"mavlet_2026-04-03_10-00.db", 4}},
         1,
         {made, "mavlet_2026-04-03_10-00.db"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(backupDir, ec);
        fs::create_directories(backupDir);
        ASSERT_TRUE(database->ExecScript("DELETE FROM backups").ok());
        for (const auto& [name, media] : c.before) copyAs(name, media);
        // copyAs leaves the media of its last call in the live table; without this the new copy
        // would hold them and the first case would rotate as usual.
        ASSERT_TRUE(database->ExecScript("DELETE FROM media").ok());
        for (int i = 0; i < c.liveMedia; ++i) {
            ASSERT_TRUE(database
                            ->ExecScript("INSERT INTO media (chiffre, original_name, media_type, path) VALUES "
                                         "('LIVE0001', 'live.jpg', 'photo', 'live.jpg')")
                            .ok());
        }

        // The line about kept backups goes to stdout; stderr is captured to keep it out of the
        // test's output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        backup::RunAutoBackup(*database, backupDir, 2, localTime(2026, 5, 1, 14, 30));
        testing::internal::GetCapturedStderr();
        const std::string log = testing::internal::GetCapturedStdout();

        EXPECT_EQ(namesIn(backupDir), c.left);
        auto rows = database->QueryInt("SELECT COUNT(*) FROM backups");
        EXPECT_EQ(rows->value_or(0), static_cast<int64_t>(c.left.size()));
        const std::string line = strprintf(
            "backup rotation keeps %d older backup(s) beyond the retention: they "
            "hold media and the new backup %s/%s holds none",
            c.keptForMedia, backupDir.c_str(), made.c_str());
        if (c.keptForMedia > 0) {
            EXPECT_NE(log.find(line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("backup rotation keeps"), std::string::npos) << log;
        }
    }
}

// With 20 kept at start, 15 files grow to 16; the next manual backup keeps
// only 10, whatever the configuration says.
TEST_F(BackupTest, AManualBackupCutsBackToTen) {
    fs::create_directories(backupDir);
    for (int day = 1; day <= 15; ++day) putBackup(strprintf("mavlet_2026-04-%02d_10-00.db", day));
    testing::internal::CaptureStderr();
    backup::RunAutoBackup(*database, backupDir, 20, localTime(2026, 5, 1, 14, 30));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(namesIn(backupDir).size(), 16u);

    auto manual = backup::Reserve(backupDir, localTime(2026, 5, 1, 14, 31));
    ASSERT_TRUE(manual.ok());
    ASSERT_TRUE(backup::Snapshot(*database, *manual).ok());
    // Seventeen files with ten to keep: 1 to 7 April go, and 8 to 15 April stay with the two of
    // May.
    EXPECT_EQ(backup::Rotate(*database, backupDir, backup::kManualRetain, *manual), 7);
    const auto left = namesIn(backupDir);
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.front(), "mavlet_2026-05-01_14-31.db");
    EXPECT_EQ(left.back(), "mavlet_2026-04-08_10-00.db");
}

TEST_F(BackupTest, ListingReadsTheFolderAndJoinsRowsByPath) {
    fs::create_directories(backupDir);
    putBackup("mavlet_2026-04-01_10-00.db");
    // No row: the listing has to build this entry from the file alone.
    putBackup("velko_2026-04-03_10-00.db", false);
    test::writeFile(backupDir + "/notes.txt", "not a backup");
    // A row whose file is gone is left out.
    ASSERT_TRUE(backup::Record(*database, backupDir + "/mavlet_2026-04-02_10-00.db", 5, false).ok());
    struct utimbuf times {
        1767225600, 1767225600
    };  // 2026-01-01T00:00:00Z
    // A fixed modification time, since the entry of a file without a row takes its createdAt from
    // it. The date in the name, 2026-04-03, does not show there.
    ASSERT_EQ(::utime((backupDir + "/velko_2026-04-03_10-00.db").c_str(), &times), 0);

    auto listed = backup::List(*database, backupDir);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    const auto& fromFolder = (*listed)[0];
    EXPECT_EQ(fromFolder.id, 0);
    EXPECT_EQ(fromFolder.filePath, backupDir + "/velko_2026-04-03_10-00.db");
    EXPECT_EQ(fromFolder.fileSize, 10);
    EXPECT_EQ(fromFolder.createdAt, "2026-01-01T00:00:00Z");
    EXPECT_FALSE(fromFolder.isAuto);
    // Matched to its row by path, which supplies the id and the automatic flag.
    const auto& recorded = (*listed)[1];
    EXPECT_GT(recorded.id, 0);
    EXPECT_EQ(recorded.filePath, backupDir + "/mavlet_2026-04-01_10-00.db");
    EXPECT_TRUE(recorded.isAuto);
}

TEST_F(BackupTest, VerificationTakesTheLatestDateWhateverThePrefix) {
    auto older = backup::Reserve(backupDir, localTime(2026, 4, 1, 10, 0));
    ASSERT_TRUE(older.ok());
    ASSERT_TRUE(backup::Snapshot(*database, *older).ok());
    // The older backup lacks this third tag, so tagsCount shows which of the two was read.
    ASSERT_TRUE(database->ExecScript("INSERT INTO tags (name) VALUES ('Neu')").ok());
    const std::string newer = backupDir + "/velko_2026-04-02_10-00.db";
    ASSERT_TRUE(db::VacuumInto(*database, newer).ok());

    auto v = backup::VerifyNewest(backupDir);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.path, newer);
    EXPECT_EQ(v.integrity, "ok");
    EXPECT_EQ(v.tagsCount, 3);
    EXPECT_EQ(v.personsCount, 1);
    EXPECT_EQ(v.mediaCount, 0);
    EXPECT_EQ(v.fileSize, backup::FileSize(newer));

    // Not a database, but the latest by name. The check must report it as broken rather than fall
    // back to the sound backup before it, and the counts stay 0.
    test::writeFile(backupDir + "/mavlet_2026-04-03_10-00.db", std::string(4096, 'x'));
    v = backup::VerifyNewest(backupDir);
    EXPECT_EQ(v.path, backupDir + "/mavlet_2026-04-03_10-00.db");
    EXPECT_NE(v.integrity, "ok");
    EXPECT_EQ(v.tagsCount, 0);

    test::TempDir empty;
    EXPECT_FALSE(backup::VerifyNewest(empty.path()).found);
}

TEST_F(BackupTest, TheStartRemovesWhatInterruptedBackupsLeft) {
    auto sound = backup::Reserve(backupDir, localTime(2026, 5, 1, 14, 30));
    ASSERT_TRUE(sound.ok());
    ASSERT_TRUE(backup::Snapshot(*database, *sound).ok());
    EXPECT_EQ(fs::path(*sound).filename(), "mavlet_2026-05-01_14-30.db");
    auto reservation = backup::Reserve(backupDir, localTime(2026, 5, 1, 14, 31));  // its snapshot never ran
    ASSERT_TRUE(reservation.ok());
    const std::string temporary = *reservation + ".tmp-0a1b2c";
    test::writeFile(temporary, "half a snapshot");
    test::writeFile(temporary + "-journal", "journal");
    // What an earlier version left: a copy written in place, cut with its journal.
    putBackup("mavlet_2026-05-01_14-32.db", false);
    test::writeFile(backupDir + "/mavlet_2026-05-01_14-32.db-journal", "journal");
    // Old, without a row and no database either, yet it stays: with content and no journal beside
    // it, it does not count as an interrupted backup.
    putBackup("velko_2020-01-01_00-00.db", false);

    // Seven files are there and two stay, so five go while the result is 4: it is not a plain
    // count of deleted files. The time passed lies after all the writes, so none is spared for
    // being new.
    EXPECT_EQ(backup::RemoveLeftovers(backupDir, std::chrono::system_clock::now() + std::chrono::seconds(2)), 4);
    EXPECT_EQ(namesIn(backupDir),
              (std::vector<std::string>{"mavlet_2026-05-01_14-30.db", "velko_2020-01-01_00-00.db"}));
    // namesIn shows backups only; the raw folder proves that temporaries and journals went too.
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(backupDir)) all.push_back(e.path().filename().string());
    EXPECT_EQ(all.size(), 2u);
    auto integrity = backup::IntegrityOf(*sound);
    ASSERT_TRUE(integrity.ok());
    EXPECT_EQ(*integrity, "ok");
}
