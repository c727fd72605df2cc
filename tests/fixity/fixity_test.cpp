/*
 * Runs the fixity checker over real files and a migrated database, comparing each file's SHA-256
 * with the hash recorded in its media row. A check returns a report, stamps the rows that
 * verified, writes audit rows, and stores the report for the next checker to load. The plain tests
 * cover the report's JSON form and its timestamps; the fixture tests add files or rows, damage
 * something and then call the checker. Because the audit log depends on what failed in earlier
 * runs, the order of the checks within a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/db.h"
#include "db/writer.h"
#include "fixity/fixity.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "support/testsupport.h"
#include "taskprogress/registry.h"
#include "support/wait.h"

using namespace mavlet;
using namespace std::chrono_literals;

namespace {

// Two temporary folders keep the database apart from the media files, so the checker meets nothing
// but the files a test puts there.
class FixityTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
        // Created after the migration because a new checker loads the last stored report from the
        // settings table. The callback turns the path stored in a row into a file below the media
        // folder.
        checker = fixity::New(database, [this](const std::string& stored) { return media.path() + "/" + stored; });
    }
    void TearDown() override { database->Close(); }

    // A live media row over a file of `content`, its hash recorded.
    int64_t addFile(const std::string& name, const std::string& content) {
        test::writeFile(media.file(name), content);
        return addRow(name, platform::SHA256Hex(content));
    }
    // Adds the row alone, without a file, which is how the tests get a missing one. The counter
    // keeps the chiffre distinct (CH000001, CH000002 and so on) even when names repeat. An empty
    // optional stores NULL as the hash.
    int64_t addRow(const std::string& name, std::optional<std::string> hash) {
        auto r = database->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, file_hash) VALUES (?, ?, 'video', ?, ?)",
            strprintf("CH%06d", ++rows_), name, name, hash);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? r->lastInsertId : 0;
    }

    // The audit rows of the checker, "action object_id details" in order.
    std::vector<std::string> auditRows() {
        // Summary rows belong to no media item; their NULL object id shows up as 0 in these
        // strings.
        std::vector<std::string> out;
        (void)database->Query(
            "SELECT action, COALESCE(object_id, 0), details FROM audit_log ORDER BY id",
            [&](const db::Row& r) { out.push_back(r.text(0) + " " + std::to_string(r.int64(1)) + " " + r.text(2)); });
        return out;
    }
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }

    // The default of 0 sets no limit. A failed check is recorded as a test failure and gives back
    // an empty report, so the caller can go on comparing.
    fixity::Report check(int64_t limit = 0) {
        auto r = checker->Check(limit);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *r : fixity::Report{};
    }

    test::TempDir dir, media;
    db::DB database;
    std::shared_ptr<fixity::Checker> checker;
    // Last: its runs are asked to stop and joined first.
    taskprogress::BackgroundRuns runs;
    int rows_ = 0;
};

}  // namespace

TEST(FixityReport, TheZeroReportHasZeroTimesAndNoErrorsKey) {
    // Unset times are written as the first moment of year 1 and not left out, whereas the error
    // list has no key at all while it is empty.
    EXPECT_EQ(fixity::ToJSON(fixity::Report{}).dump(),
              "{\"started_at\":\"0001-01-01T00:00:00Z\",\"ended_at\":\"0001-01-01T00:00:00Z\",\"checked\":0,"
              "\"ok\":0,\"missing\":0,\"mismatch\":0,\"skipped\":0}");
}

TEST(FixityReport, TimesReadBackAsWritten) {
    const struct {
        const char* text;
        int64_t epochNanos;
    } valid[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-03-01T10:20:30.5+01:00", 1709284830500000000},
        {"2024-03-01T09:20:30.500000001Z", 1709284830500000001},
        {"2000-02-29T23:59:59-05:30", 951888599000000000},
    };
    for (const auto& c : valid) {
        auto t = fixity::ParseTime(c.text);
        ASSERT_TRUE(t.ok() && t->has_value()) << c.text;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>((*t)->time_since_epoch()).count(), c.epochNanos)
            << c.text;
    }
    // The year 1 timestamp parses without an error but holds no value, the counterpart of the zero
    // report above. Callers therefore have three outcomes to tell apart: an error, no time, and a
    // time.
    auto zero = fixity::ParseTime("0001-01-01T00:00:00Z");
    ASSERT_TRUE(zero.ok());
    EXPECT_FALSE(zero->has_value());
    // A zone is required and its offset needs a colon, a decimal point needs digits after it, and
    // nothing may follow. The last entry is well formed, but year 500 is too far back for a 64-bit
    // count of nanoseconds from 1970, which reaches only to 1677.
    for (const char* bad : {"", "2024-03-01", "2024-03-01T10:20:30", "2024-13-01T10:20:30Z", "2024-03-01T10:20:30.Z",
                            "2024-03-01T10:20:30+0100", "2024-03-01T10:20:30Zjunk", "0500-01-01T00:00:00Z"}) {
        EXPECT_FALSE(fixity::ParseTime(bad).ok()) << bad;
    }
    // The report's own format round-trips to the nanosecond.
    const auto now = fixity::Clock::now();
    auto back = fixity::ParseTime(taskprogress::formatTimestamp(now));
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, now);
}

TEST(FixityReport, DecodesOnlyReports) {
    fixity::Report r;
    r.StartedAt = fixity::Clock::now();
    r.EndedAt = *r.StartedAt + 2s;
    r.Checked = 3;
    r.OK = 1;
    r.Missing = 1;
    r.Errors = {"media 7: read x: Is a directory"};
    auto back = fixity::ReportFromJSON(fixity::ToJSON(r).dump());
    ASSERT_TRUE(back.has_value());
    // Comparing the JSON forms covers every field that is written, including both times and the
    // error text.
    EXPECT_EQ(fixity::ToJSON(*back), fixity::ToJSON(r));
    // Besides text that is no JSON object, a field of the wrong type rejects the whole report, as
    // does a time that cannot be parsed; nothing is filled in partly.
    for (const char* bad :
         {"", "[]", "not json", "{\"checked\":\"3\"}", "{\"started_at\":\"yesterday\"}", "{\"errors\":[1]}"}) {
        EXPECT_FALSE(fixity::ReportFromJSON(bad).has_value()) << bad;
    }
}

TEST_F(FixityTest, AFailingFileIsAuditedOnceAndItsRecoveryOnce) {
    const int64_t id = addFile("a.mkv", "frames");
    const std::string hash = platform::SHA256Hex("frames");

    auto r = check();
    EXPECT_EQ(r.Checked, 1);
    EXPECT_EQ(r.OK, 1);
    EXPECT_EQ(auditRows(), std::vector<std::string>{"fixity_check 0 checked=1 ok=1 mismatch=0 missing=0"});

    // Renaming leaves the content untouched, so the file matches its recorded hash again as soon
    // as it is moved back.
    std::filesystem::rename(media.file("a.mkv"), media.file("away.mkv"));
    // The second run finds the same failure. It writes its summary but no further fixity_fail row,
    // because the item was already known to be failing.
    for (int run = 0; run < 2; ++run) {
        r = check();
        EXPECT_EQ(r.Missing, 1);
        EXPECT_EQ(r.OK, 0);
    }
    std::filesystem::rename(media.file("away.mkv"), media.file("a.mkv"));
    r = check();  // recovers: no summary, the item was failing at the start
    EXPECT_EQ(r.OK, 1);
    r = check();  // all in order and nothing failing: a summary again
    const std::string sid = std::to_string(id);
    // Within a run the item's row precedes the summary, which needs the final counts. The failure
    // row ends in an empty "actual=" because there was no file to hash.
    EXPECT_EQ(auditRows(), (std::vector<std::string>{
                               "fixity_check 0 checked=1 ok=1 mismatch=0 missing=0",
                               "fixity_fail " + sid + " missing: expected=" + hash + " actual=",
                               "fixity_check 0 checked=1 ok=0 mismatch=0 missing=1",
                               "fixity_check 0 checked=1 ok=0 mismatch=0 missing=1",
                               "fixity_recovered " + sid + " file back and hash matches",
                               "fixity_check 0 checked=1 ok=1 mismatch=0 missing=0",
                           }));
}

TEST_F(FixityTest, AChangedFileIsAMismatchAndKeepsItsLastVerification) {
    const int64_t good = addFile("good.mp4", "same");
    const int64_t changed = addFile("changed.mp4", "before");
    // The row keeps the hash of "before", so the new content no longer agrees with it.
    test::writeFile(media.file("changed.mp4"), "after");

    auto r = check();
    EXPECT_EQ(r.Checked, 2);
    EXPECT_EQ(r.OK, 1);
    EXPECT_EQ(r.Mismatch, 1);
    EXPECT_TRUE(r.Errors.empty());
    auto rows = auditRows();
    // One failure row and one summary. The file that verified gets no audit row of its own; its
    // success is recorded in last_fixity_check.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], strprintf("fixity_fail %lld mismatch: expected=%s actual=%s", static_cast<long long>(changed),
                                 platform::SHA256Hex("before").c_str(), platform::SHA256Hex("after").c_str()));

    auto verified = database->QueryText("SELECT last_fixity_check FROM media WHERE id = ?", good);
    ASSERT_TRUE(verified.ok() && verified->has_value());
    auto t = fixity::ParseTime(**verified);
    ASSERT_TRUE(t.ok() && t->has_value()) << **verified;
    // The check time is stored in whole seconds, unlike the report's times, which keep their
    // nanoseconds.
    EXPECT_EQ((*verified)->find('.'), std::string::npos) << "no fraction: " << **verified;
    EXPECT_LT(fixity::Clock::now() - **t, 1min);
    // A mismatch does not stamp the row. This one was never verified before, so its column is
    // still NULL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE last_fixity_check IS NULL AND id = " + std::to_string(changed)),
              1);
}

TEST_F(FixityTest, OnlyLiveRowsWithARecordedHashAreChecked) {
    addFile("a.mp4", "a");
    addRow("nohash.mp4", std::nullopt);
    // An empty hash is treated like a NULL one. Neither row has a file, so if they were checked
    // they would show up in the missing count below.
    addRow("emptyhash.mp4", std::string());
    const int64_t trashed = addFile("t.mp4", "t");
    ASSERT_TRUE(
        database->Writer().Exec("UPDATE media SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = ?", trashed).ok());
    auto r = check();
    EXPECT_EQ(r.Checked, 1);
    EXPECT_EQ(r.OK, 1);
    EXPECT_EQ(r.Missing, 0);
}

TEST_F(FixityTest, AnUnreadableFileIsAnErrorEntryOnly) {
    // A folder under the media file's name exists but cannot be read as a file, which is a
    // different case from a missing file.
    std::filesystem::create_directories(media.file("folder.mp4"));
    const int64_t id = addRow("folder.mp4", platform::SHA256Hex("x"));
    auto r = check();
    EXPECT_EQ(r.Checked, 1);
    // The item counts as checked but falls into none of the three outcomes, so the outcomes need
    // not add up to the checked count.
    EXPECT_EQ(r.OK + r.Missing + r.Mismatch, 0);
    ASSERT_EQ(r.Errors.size(), 1u);
    // rfind with position 0 tests for a prefix: the entry names the media id first, and the rest
    // is the system's own message.
    EXPECT_EQ(r.Errors[0].rfind(strprintf("media %lld: ", static_cast<long long>(id)), 0), 0u) << r.Errors[0];
    EXPECT_TRUE(fixity::ToJSON(r).contains("errors"));
}

TEST_F(FixityTest, TheLimitTakesTheRowsVerifiedLongestAgoNeverVerifiedFirst) {
    test::writeFile(media.file("f"), "x");
    const std::string hash = platform::SHA256Hex("x");
    ASSERT_TRUE(
        database->Writer()
            .WriteTx([&](db::Connection& c) -> Status {
                for (int i = 0; i < 600; ++i) {
                    // 100 never verified, then 500 verified at distinct times.
                    std::optional<std::string> at;
                    // The times rise with `i`: 100 gives 1 January 00:00, 159 gives 00:59, 160
                    // starts 2 January, and 599 ends at 9 January 00:19. The oldest verified rows
                    // are therefore those with the lowest numbers.
                    if (i >= 100)
                        at = strprintf("2024-01-%02dT%02d:%02d:00+01:00", 1 + (i - 100) / 60, 0, (i - 100) % 60);
                    auto r = c.Exec(
                        "INSERT INTO media (chiffre, original_name, media_type, path, file_hash, last_fixity_check) "
                        "VALUES (?, 'f', 'video', 'f', ?, ?)",
                        strprintf("LIM%05d", i), hash, at);
                    if (!r) return r.error();
                }
                return OkStatus();
            })
            .ok());
    // Inserted last and never verified, so it is picked for its NULL check time and not for its
    // place in the table.
    const int64_t missing = addRow("gone.mp4", hash);

    // The 500 are made up of 100 + 1 never verified rows and the 399 oldest, numbers 100 to 498.
    // That leaves 499 to 599, which is 101 rows with their old dates.
    auto r = check(500);
    EXPECT_EQ(r.Checked, 500);
    EXPECT_EQ(r.Missing, 1);
    // The 100 never verified, the missing one and the 399 oldest were visited.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE last_fixity_check LIKE '2024-01-%'"), 101);
    // The same 101 again with the lower bound added: together with the count above, this shows
    // that no row before LIM00499 was passed over.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE last_fixity_check LIKE '2024-01-%' AND chiffre >= 'LIM00499'"),
              101);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE last_fixity_check IS NULL"), 1);

    // The missing file keeps no verification, so it is among the first again.
    r = check(5);
    EXPECT_EQ(r.Checked, 5);
    EXPECT_EQ(r.Missing, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE last_fixity_check IS NULL AND id = " + std::to_string(missing)),
              1);
}

TEST_F(FixityTest, AFailedQueryKeepsTheLastReportAndFreesTheChecker) {
    addFile("a.mp4", "a");
    const auto before = check();
    // With the table renamed, the checker's own query fails before it reaches any file.
    ASSERT_TRUE(database->ExecScript("ALTER TABLE media RENAME TO media_away").ok());
    // The second attempt must fail with the same query error. If the first had left the checker
    // marked as busy, a different error would come back.
    for (int i = 0; i < 2; ++i) {
        auto r = checker->Check(0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message.rfind("query media: ", 0), 0u) << r.error().message;
    }
    EXPECT_EQ(fixity::ToJSON(checker->LastRun()), fixity::ToJSON(before));
}

TEST_F(FixityTest, ANewCheckerTakesTheStoredReport) {
    addFile("a.mp4", "a");
    addRow("gone.mp4", platform::SHA256Hex("b"));
    const auto report = check();
    // This checker never runs a check; its last report can only come from the database.
    auto again = fixity::New(database, [](const std::string& s) { return s; });
    EXPECT_EQ(fixity::ToJSON(again->LastRun()), fixity::ToJSON(report));

    ASSERT_TRUE(database->Writer().Exec("UPDATE settings SET value = 'garbage' WHERE key = 'fixityLastReport'").ok());
    // A stored value that cannot be decoded counts as no report and does not stop the checker from
    // being created. The empty callback will do because no path is resolved here.
    EXPECT_EQ(fixity::ToJSON(fixity::New(database, {})->LastRun()), fixity::ToJSON(fixity::Report{}));
}

TEST_F(FixityTest, ThePeriodicCheckRunsUntilStopped) {
    addFile("a.mp4", "a");
    auto stop = checker->SchedulePeriodic(runs, 30ms, 0, 10ms);
    // Nothing is failing, so each finished check writes one summary and the audit rows count the
    // runs.
    const auto summaries = [&] { return count("SELECT COUNT(*) FROM audit_log WHERE action = 'fixity_check'"); };
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return summaries() >= 2; }));
    EXPECT_GE(summaries(), 2);
    stop();
    // The schedule is a run of the test's own set: the stop ends it.
    EXPECT_TRUE(mavlet::test::waitUntil([&] { return runs.Running().empty(); }));
    const int64_t atStop = summaries();
    EXPECT_TRUE(runs.Running().empty());
    EXPECT_EQ(summaries(), atStop);
}
