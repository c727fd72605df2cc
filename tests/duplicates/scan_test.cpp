// The manual and post-import scans on a real database, and the one-at-a-time
// guard they share.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/idle_thumbnailer.h"
#include "db/db.h"
#include "db/writer.h"
#include "db/transaction.h"
#include "duplicates/duplicates.h"
#include "duplicates/internal.h"
#include "platform/hash.h"
#include "support/testsupport.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::duplicates {
namespace {

using namespace std::chrono_literals;

// Stands in for the thumbnail generator: its pHash step stores the hashes it
// was given, and can be held inside that step until released.
class FakeThumbs : public test::IdleThumbnailer {
public:
    explicit FakeThumbs(db::DB database) : db_(std::move(database)) {}
    // Runs on the scan's thread. The call is counted and announced before the wait, so a test that
    // sees waitCalls(n) succeed knows the nth call has entered this step. The wait gives up the
    // mutex while it blocks, which lets release() take it; with hold false it passes straight
    // through.
    Result<int64_t> ComputeAllPHashes() override {
        std::unique_lock lock(mu);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        int64_t stored = 0;
        for (const auto& [id, h] : hashes) {
            // Media that already have a phash keep it and are not counted, so a second call with
            // the same list returns 0 unless a test has set the column back to NULL.
            auto r = db_->Writer().Exec("UPDATE media SET phash = ? WHERE id = ? AND phash IS NULL", h, id);
            if (r && r->changes > 0) ++stored;
        }
        return stored;
    }
    // The count runs over the fixture's whole life and is not reset between scans: to wait for a
    // second scan, ask for 2, not 1. Gives false after 10 seconds, so a scan that fails to reach
    // the step fails the test instead of hanging it.
    bool waitCalls(int n) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, [&] { return calls >= n; });
    }
    void release() {
        std::lock_guard lock(mu);
        hold = false;
        changed.notify_all();
    }

    // Guards hold and calls once a scan may be running. Tests that set hold without the lock do so
    // before they start a scan, or after all earlier ones went idle.
    std::mutex mu;
    std::condition_variable changed;
    bool hold = false;
    int calls = 0;
    // Media id and the phash to store for it. Read on the scan's thread, so fill it before a scan
    // starts.
    std::vector<std::pair<int64_t, int64_t>> hashes;

private:
    db::DB db_;
};

class DuplicateScanTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but GoogleTest still runs TearDown, which is why
    // that one checks database for null.
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
        thumbs = std::make_shared<FakeThumbs>(database);
    }
    void TearDown() override {
        // Scans started in the background use the database, so they must have ended before it is
        // closed.
        WaitForScansIdle(*scans);
        if (database) database->Close();
    }

    // Each row gets its own chiffre and file_size from the counter: the first call gives CH100001
    // and 101, the second CH100002 and 102. The sizes therefore differ unless a test sets them,
    // and rows do not pair by size by accident. Without a hash the file_hash column is NULL.
    // Returns 0 if the insert fails.
    int64_t addMedia(const std::string& name, const std::string& file, std::optional<std::string> hash = {}) {
        const int n = ++made_;
        auto r = database->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, media_type, path, file_size, duration_seconds, file_hash) "
            "VALUES (?, ?, 'video', ?, ?, 0, ?)",
            "CH" + std::to_string(100000 + n), name, file, int64_t{100} + n, hash);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? r->lastInsertId : 0;
    }
    // "a-b:level" per recorded pair, in id order.
    std::vector<std::string> pairs() {
        std::vector<std::string> out;
        Status st =
            database->Query("SELECT media_id_a, media_id_b, detection_level, status FROM duplicates ORDER BY id",
                            [&](const db::Row& r) {
                                out.push_back(std::to_string(r.int64(0)) + "-" + std::to_string(r.int64(1)) + ":" +
                                              std::to_string(r.int64(2)));
                            });
        EXPECT_TRUE(st.ok());
        return out;
    }
    // Gives nullopt both for a NULL column and for a failed query.
    std::optional<std::string> storedHash(int64_t id) {
        auto v = database->QueryText("SELECT file_hash FROM media WHERE id = ?", id);
        return v.ok() ? *v : std::nullopt;
    }
    ManualScanDeps deps() {
        // The lambda holds its own copy of the root path, so it stays valid in a scan that
        // outlives the call to deps().
        return ManualScanDeps{.database = database,
                              .thumbnailer = thumbs,
                              .resolvePath = [root = dir.path()](const std::string& p) { return root + "/" + p; }};
    }

    // Two byte-identical files under different names, a case pair, a
    // missing file and a pair of pictures 6 bits apart.
    void fillLibrary() {
        mavlet::test::writeFile(dir.file("one.bin"), "same bytes");
        mavlet::test::writeFile(dir.file("two.bin"), "same bytes");
        copyA = addMedia("Erste Kopie", "one.bin");
        copyB = addMedia("Zweite Fassung", "two.bin");
        caseA = addMedia("Holiday", "gone1.bin");
        caseB = addMedia("HOLIDAY", "gone2.bin");
        picA = addMedia("Bild eins", "gone3.bin");
        picB = addMedia("Foto zwei", "gone4.bin");
        // 0x3F0000 has six bits set, none of them shared with 0x0F0F, so the second hash is
        // 0x3F0F0F and the distance is 6. That is one more than the distance 5 other tests use for
        // a level 2 pair; this one is found at level 5, by the manual scan.
        thumbs->hashes = {{picA, 0x0F0F}, {picB, 0x0F0F ^ 0x3F0000}};
    }

    mavlet::test::TempDir dir;
    db::DB database;
    std::shared_ptr<FakeThumbs> thumbs;
    // Ended tasks stay listed, so a test reads how they ended.
    taskprogress::Registry tasks{[] { return taskprogress::Clock::now(); }, [](auto, auto) {}};
    taskprogress::BackgroundRuns runs;
    // Must stay declared below tasks and runs: members are initialised in order of declaration,
    // and this one is built from both.
    std::shared_ptr<ScanState> scans = std::make_shared<ScanState>(runs, &tasks);
    int64_t copyA = 0, copyB = 0, caseA = 0, caseB = 0, picA = 0, picB = 0;

private:
    int made_ = 0;
};

std::string idPair(int64_t a, int64_t b, int level) {
    return std::to_string(a) + "-" + std::to_string(b) + ":" + std::to_string(level);
}

TEST_F(DuplicateScanTest, RecordedPairsKeepTheirOrderLevelAndSimilarity) {
    // More pairs than one statement holds, and a rest; a pair recorded
    // before (in the other order) and one given twice stay single rows.
    std::vector<int64_t> media;
    for (int i = 0; i < 40; ++i) media.push_back(addMedia("m" + std::to_string(i), "f" + std::to_string(i)));
    // Stored with the higher id first, while the list below names the same two media as (media[2],
    // media[5]). The insert has to recognise the pair in either order and leave this row's level
    // and status alone.
    ASSERT_TRUE(database->Writer()
                    .Exec("INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) "
                          "VALUES (?, ?, 4, 1.0, 'skipped')",
                          media[5], media[2])
                    .ok());
    std::vector<Pair> given;
    // 40 media give 40 * 39 / 2 = 780 pairs, lower id first, with levels going round 0 to 5 and a
    // similarity that depends on b, so a value written to the wrong row shows up.
    for (size_t a = 0; a < media.size(); ++a) {
        for (size_t b = a + 1; b < media.size(); ++b) {
            given.push_back({media[a], media[b], static_cast<int>((a + b) % 6), 0.5 + static_cast<double>(b) / 1000});
        }
    }
    // given[3] is (media[0], media[4]) with level 4 and similarity 0.504, now also the last entry
    // of the list.
    given.push_back(given[3]);
    RecordPairs(*database, given);

    std::vector<std::string> expected = {idPair(media[5], media[2], 4)};
    std::vector<double> similarities = {1.0};
    // Holds the seeded pair with its lower id first, matching the order used in given, so the loop
    // skips it there as well as the repeated last entry. That leaves the seeded row and 779 new
    // ones.
    std::set<std::pair<int64_t, int64_t>> seen = {{media[2], media[5]}};
    for (const auto& p : given) {
        if (!seen.insert({p.a, p.b}).second) continue;
        expected.push_back(idPair(p.a, p.b, p.level));
        similarities.push_back(p.similarity);
    }
    EXPECT_EQ(pairs(), expected);
    std::vector<double> stored;
    ASSERT_TRUE(database
                    ->Query("SELECT similarity FROM duplicates ORDER BY id",
                            [&](const db::Row& r) { stored.push_back(r.real(0)); })
                    .ok());
    // Exact comparison of doubles is fine here: SQLite stores a REAL as the same 8-byte value it
    // was given.
    EXPECT_EQ(stored, similarities);
    auto open = database->QueryInt("SELECT COUNT(*) FROM duplicates WHERE status = 'open'");
    ASSERT_TRUE(open.ok());
    // The seeded row is the one not counted, since it keeps its status 'skipped'.
    EXPECT_EQ(**open, static_cast<int64_t>(expected.size() - 1));
}

// The pairs go in without SQLite's own reference check: a pair naming a
// media row that is gone is still left out, and every connection of the pool
// checks references again afterwards.
TEST_F(DuplicateScanTest, PairsOfMissingMediaAreLeftOutAndReferencesStayChecked) {
    std::vector<int64_t> media;
    for (int i = 0; i < 30; ++i) media.push_back(addMedia("m" + std::to_string(i), "f" + std::to_string(i)));
    const int64_t gone = media.back() + 1000;
    std::vector<Pair> given;
    std::vector<std::string> expected;
    for (size_t a = 0; a < media.size(); ++a) {
        for (size_t b = a + 1; b < media.size(); ++b) {
            // Spreads the bad pairs among the good ones, for example a = 0 with b = 7, 14, 21 and
            // 28, so that leaving them out must not cost their neighbours or change the order of
            // the rest.
            const int64_t second = (a + b) % 7 == 0 ? gone : media[b];
            given.push_back({media[a], second, 2, 0.9});
            if (second != gone) expected.push_back(idPair(media[a], second, 2));
        }
    }
    RecordPairs(*database, given);
    EXPECT_EQ(pairs(), expected);

    // All leases are held at the same time so that each Acquire hands out a different connection.
    // The foreign_keys setting belongs to a single connection in SQLite, so checking one of them
    // says nothing about the others.
    std::vector<db::Lease> leases;
    for (int i = 0; i < config::DBTuning{}.OpenConns(); ++i) {
        auto lease = database->Acquire();
        ASSERT_TRUE(lease.ok());
        leases.push_back(std::move(*lease));
    }
    for (auto& lease : leases) {
        auto on = lease->QueryInt("PRAGMA foreign_keys");
        ASSERT_TRUE(on.ok());
        EXPECT_EQ(**on, 1);
    }
}

// The scan goes on past pairs the database refuses (here a trigger), records
// the others and says in the log how many were left out.
TEST_F(DuplicateScanTest, RefusedPairsAreLoggedAndTheOthersRecorded) {
    const int64_t a = addMedia("a", "a.bin"), b = addMedia("b", "b.bin"), c = addMedia("c", "c.bin");
    // The id is written into the text because SQLite allows no bound parameters inside a trigger.
    ASSERT_TRUE(database
                    ->ExecScript("CREATE TRIGGER refuse BEFORE INSERT ON duplicates WHEN NEW.media_id_b = " +
                                 std::to_string(c) + " BEGIN SELECT RAISE(ABORT, 'pair refused'); END")
                    .ok());
    testing::internal::CaptureStderr();
    // RAISE(ABORT) undoes the whole statement it occurs in, so a single insert holding all three
    // rows would lose (a, b) as well. The test expects that pair to be recorded although two of
    // the three are refused.
    RecordPairs(*database, {{a, b, 2, 0.9}, {a, c, 2, 0.9}, {b, c, 2, 0.9}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pairs(), (std::vector<std::string>{idPair(a, b, 2)}));
    EXPECT_NE(log.find("Duplicate scan: 2 rows not written: pair refused"), std::string::npos) << log;
}

// The pair insert reads the media ids once and again only after another
// connection committed: a delete made elsewhere between two of its parts
// must be seen by the next part.
TEST_F(DuplicateScanTest, KnownMediaIdsFollowADeleteCommittedOnAnotherConnection) {
    const int64_t kept = addMedia("kept", "k.bin"), deleted = addMedia("deleted", "d.bin");
    // Kept leased for the whole test: the refreshes must run on one connection, and the Acquire
    // further down must then give another one for the delete to count as made elsewhere.
    auto inserter = database->Acquire();
    ASSERT_TRUE(inserter.ok());
    MediaIds known;
    // Refreshes the ids inside a transaction and reports whether kept and deleted, in that order,
    // are known.
    auto seen = [&] {
        std::pair<bool, bool> found;
        Status st = db::RunTransaction(**inserter, [&](db::Connection& tx) -> Status {
            if (Status r = known.refresh(tx); !r) return r;
            found = {known.contains(kept), known.contains(deleted)};
            return OkStatus();
        });
        EXPECT_TRUE(st.ok()) << st.error().message;
        return found;
    };
    EXPECT_EQ(seen(), std::pair(true, true));
    EXPECT_EQ(seen(), std::pair(true, true));  // nothing committed elsewhere: the same ids
    {
        auto other = database->Acquire();
        ASSERT_TRUE(other.ok());
        auto removed = (*other)->Exec("DELETE FROM media WHERE id = ?", deleted);
        ASSERT_TRUE(removed.ok()) << removed.error().message << " (code " << removed.error().code << ")";
    }
    EXPECT_EQ(seen(), std::pair(true, false));
}

// Dense ids are answered from one bit each, ids far apart by a search: both
// must give the same answers, at the ends and just outside them.
TEST_F(DuplicateScanTest, KnownMediaIdsAnswerForDenseAndSparseIds) {
    // Each round empties the table and moves two rows upwards. A new row's id follows the largest
    // present, so last ends up gap + 1 above low: 2 apart in the first round, 10,000,001 apart in
    // the second.
    for (const int64_t gap : {int64_t{1}, int64_t{10'000'000}}) {
        ASSERT_TRUE(database->Writer().Exec("DELETE FROM media").ok());
        const int64_t first = addMedia("first", "f.bin");
        ASSERT_TRUE(database->Writer().Exec("UPDATE media SET id = ? WHERE id = ?", first + gap, first).ok());
        const int64_t next = addMedia("next", "n.bin");
        const int64_t last = next + gap;
        ASSERT_TRUE(database->Writer().Exec("UPDATE media SET id = ? WHERE id = ?", last, next).ok());
        auto lease = database->Acquire();
        ASSERT_TRUE(lease.ok());
        MediaIds known;
        ASSERT_TRUE(db::RunTransaction(**lease, [&](db::Connection& tx) { return known.refresh(tx); }).ok());
        const int64_t low = first + gap;
        for (const int64_t id : {low, last}) EXPECT_TRUE(known.contains(id)) << "gap " << gap << ", id " << id;
        // low - 1 and last - 1 are close misses next to real rows; with gap 1 low + 1 and last - 1
        // are the same unused id between the two. Zero and negative ids must be answered as
        // unknown too.
        for (const int64_t id : {low - 1, low + 1, last - 1, last + 1, int64_t{0}, int64_t{-1}}) {
            if (id != low && id != last) {
                EXPECT_FALSE(known.contains(id)) << "gap " << gap << ", id " << id;
            }
        }
    }
}

TEST_F(DuplicateScanTest, ManualScanHashesFilesAndTestsEveryLevel) {
    fillLibrary();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunManualScan(deps()).kind, ScanOutcome::Kind::Done);
    const std::string log = testing::internal::GetCapturedStderr();
    // Level 0 comes from hashes the scan computed from the two files itself, level 4 from names
    // that differ in case, level 5 from phashes 6 bits apart.
    EXPECT_EQ(pairs(),
              (std::vector<std::string>{idPair(copyA, copyB, 0), idPair(caseA, caseB, 4), idPair(picA, picB, 5)}));
    EXPECT_EQ(storedHash(copyA), platform::SHA256Hex("same bytes"));
    EXPECT_EQ(storedHash(copyB), platform::SHA256Hex("same bytes"));
    EXPECT_EQ(storedHash(caseA), std::nullopt);  // unreadable: nothing stored
    EXPECT_NE(log.find("Starting duplicate scan...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("pHash computed for 2 media during duplicate scan\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Duplicate scan complete: 3 duplicates found\n"), std::string::npos) << log;

    // A second scan finds every pair recorded already.
    testing::internal::CaptureStderr();
    // The number in the log counts newly recorded pairs, so a scan that finds the same three again
    // reports 0.
    EXPECT_EQ(RunManualScan(deps()).kind, ScanOutcome::Kind::Done);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Duplicate scan complete: 0 duplicates found"),
              std::string::npos);
    EXPECT_EQ(pairs().size(), 3u);
}

TEST_F(DuplicateScanTest, PostImportScanUsesStoredHashesAndTheFirstThreeLevelsOnly) {
    fillLibrary();
    const int64_t storedA = addMedia("x1", "gone5.bin", "feed"), storedB = addMedia("x2", "gone6.bin", "feed");
    // The seven set bits sit at the top of the value, the eight of picA's 0x0F0F at the bottom, so
    // the two are 15 apart and the case pair does not match the pictures. picA and picB are hashed
    // too but stay unrecorded, their distance being 6.
    thumbs->hashes.push_back({caseA, 0x7F00000000000000LL});
    thumbs->hashes.push_back({caseB, 0x7F00000000000000LL ^ 0x1F});  // d 5
    testing::internal::CaptureStderr();
    runDuplicateScan(*scans, database, thumbs, 0ms);
    const std::string log = testing::internal::GetCapturedStderr();
    // Rows follow the media ids, not the level: caseA was added before storedA, so its level 2
    // pair comes first. The case pair is found through its phashes here, not its names.
    EXPECT_EQ(pairs(), (std::vector<std::string>{idPair(caseA, caseB, 2), idPair(storedA, storedB, 0)}));
    // The two files have equal bytes, but this scan does not read them: without a stored hash they
    // form no pair and their columns stay NULL.
    EXPECT_EQ(storedHash(copyA), std::nullopt);
    EXPECT_EQ(storedHash(copyB), std::nullopt);
    EXPECT_NE(log.find("Starting post-import duplicate scan...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("pHash computed for 4 media during post-import duplicate scan\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Post-import duplicate scan: 2 duplicates found\n"), std::string::npos) << log;

    testing::internal::CaptureStderr();
    // Runs without a thumbnailer and finds nothing new, which has its own log line instead of a
    // count of 0.
    runDuplicateScan(*scans, database, nullptr, 0ms);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Post-import duplicate scan complete: no duplicates found\n"),
              std::string::npos);
}

// Both scans go through one load, find and record: on a library whose pairs
// all lie at the levels both test, each caller records the same pairs.
TEST_F(DuplicateScanTest, ManualAndPostImportScansRecordTheSamePairsAtTheSharedLevels) {
    const int64_t hashA = addMedia("Alpha", "gone1.bin", "cafe"), hashB = addMedia("Bravo", "gone2.bin", "cafe");
    const int64_t sizeA = addMedia("Charlie", "gone3.bin"), sizeB = addMedia("Delta", "gone4.bin");
    const int64_t picA = addMedia("Echo", "gone5.bin"), picB = addMedia("Foxtrot", "gone6.bin");
    addMedia("Golf", "gone7.bin");
    // The comparison yields 0 or 1 in SQLite, so sizeA lasts 10 seconds and sizeB 10.5. With the
    // same size of 5000 and half a second between them they pair at level 1.
    ASSERT_TRUE(database->Writer()
                    .Exec("UPDATE media SET file_size = 5000, duration_seconds = 10 + (id = ?) * 0.5 "
                          "WHERE id IN (?, ?)",
                          sizeB, sizeA, sizeB)
                    .ok());
    thumbs->hashes = {{picA, 0x0F0F}, {picB, 0x0F0F ^ 0x1F}};  // d 5
    const std::vector<std::string> expected = {idPair(hashA, hashB, 0), idPair(sizeA, sizeB, 1), idPair(picA, picB, 2)};
    struct Case {
        const char* name;
        std::function<void()> scan;
        const char* started;
        const char* done;
    };
    const Case cases[] = {
        {"manual", [&] { EXPECT_EQ(RunManualScan(deps()).kind, ScanOutcome::Kind::Done); },
         "Starting duplicate scan...\n", "Duplicate scan complete: 3 duplicates found\n"},
        {"post-import", [&] { runDuplicateScan(*scans, database, thumbs, 0ms); },
         "Starting post-import duplicate scan...\n", "Post-import duplicate scan: 3 duplicates found\n"},
    };
    for (const Case& c : cases) {
        // Both resets are needed for the second case to start like the first: recorded pairs would
        // not be counted again, and FakeThumbs writes only to rows whose phash is NULL.
        ASSERT_TRUE(database->ExecScript("DELETE FROM duplicates; UPDATE media SET phash = NULL").ok());
        testing::internal::CaptureStderr();
        c.scan();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pairs(), expected) << c.name;
        EXPECT_NE(log.find(c.started), std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find(c.done), std::string::npos) << c.name << "\n" << log;
    }
}

TEST_F(DuplicateScanTest, PostImportScanStopsOnceTheDatabaseIsClosed) {
    fillLibrary();
    database->Close();
    testing::internal::CaptureStderr();
    runDuplicateScan(*scans, database, thumbs, 0ms);
    // A default weak_ptr has expired, which covers a database object that is gone, next to the
    // closed one above. In both cases the scan must end before it logs its start or reaches the
    // pHash step.
    runDuplicateScan(*scans, std::weak_ptr<db::Database>(), thumbs, 0ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("post-import"), std::string::npos);
    EXPECT_EQ(thumbs->calls, 0);
}

// A stop request to the run a scan serves, during its pHash step, ends each
// kind of scan there with one line saying so, and no pair is recorded; a
// stop during its delay ends the post-import scan before it begins.
TEST_F(DuplicateScanTest, AScanCutShortByTheShutdownSaysSoAndRecordsNothing) {
    fillLibrary();
    testing::internal::CaptureStderr();
    // Runs the scan inside a BackgroundRuns of its own, holds it in the pHash step, and stops it
    // there. The scan gets no stop token as an argument, so it has to learn of the stop from the
    // run it executes in. The number is the total of calls so far, hence 1 and then 2.
    auto cutDuringPHashes = [&](const std::function<void()> scan, int call) {
        {
            std::lock_guard lock(thumbs->mu);
            thumbs->hold = true;
        }
        taskprogress::BackgroundRuns runs;
        ASSERT_TRUE(runs.Start("scan", [&](std::stop_token) { scan(); }));
        ASSERT_TRUE(thumbs->waitCalls(call));
        // The stop has to be requested before the release; the other way round the scan could go
        // on and record its pairs before the request arrives.
        runs.RequestStop();
        thumbs->release();
        EXPECT_TRUE(runs.StopAndJoin(30s).empty());
    };
    cutDuringPHashes([&] { EXPECT_EQ(RunManualScan(deps()).kind, ScanOutcome::Kind::Stopped); }, 1);
    cutDuringPHashes([&] { runDuplicateScan(*scans, database, thumbs, 0ms); }, 2);
    taskprogress::BackgroundRuns delayed;
    // With a delay of 24 hours the join below can succeed within its 30 seconds only if the stop
    // interrupts the wait.
    ASSERT_TRUE(delayed.Start("scan", [&](std::stop_token) { runDuplicateScan(*scans, database, thumbs, 24h); }));
    EXPECT_TRUE(delayed.StopAndJoin(30s).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    // The capital D matters: the post-import line contains "duplicate scan stopped" in lower case,
    // so it cannot satisfy this search.
    EXPECT_NE(log.find("Duplicate scan stopped by shutdown before it finished\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Duplicate scan complete"), std::string::npos) << log;
    EXPECT_NE(log.find("Post-import duplicate scan stopped by shutdown before it finished\n"), std::string::npos)
        << log;
    // The delayed one never began.
    EXPECT_EQ(log.find("Starting post-import duplicate scan...\n"),
              log.rfind("Starting post-import duplicate scan...\n"))
        << log;
    EXPECT_TRUE(pairs().empty());
    EXPECT_EQ(thumbs->calls, 2);
}

TEST_F(DuplicateScanTest, ARequestDuringAScanQueuesOneMoreAndNoMore) {
    fillLibrary();
    thumbs->hold = true;
    StartManualScan(scans, deps());
    ASSERT_TRUE(thumbs->waitCalls(1));
    // The first scan is held in its pHash step, so these four requests arrive while it runs and
    // must collapse into a single further scan.
    for (int i = 0; i < 4; ++i) StartManualScan(scans, deps());
    // The post-import scan waits for its turn too.
    std::thread postImport(runDuplicateScan, std::ref(*scans), std::weak_ptr<db::Database>(database), thumbs, 0ms);
    thumbs->release();
    postImport.join();
    WaitForScansIdle(*scans);
    EXPECT_EQ(thumbs->calls, 3);  // the first, the queued one, the post-import scan
    EXPECT_EQ(pairs().size(), 3u);
}

TEST_F(DuplicateScanTest, OverlappingScansRecordEachPairOnce) {
    fillLibrary();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(runDuplicateScan, std::ref(*scans), std::weak_ptr<db::Database>(database), thumbs, 0ms);
        StartManualScan(scans, deps());
    }
    for (auto& t : threads) t.join();
    WaitForScansIdle(*scans);
    // min and max put both orders of a pair into one form, so (a, b) and (b, a) count as one. If
    // the number of rows equals this count, no pair was stored twice in either order.
    auto distinct = database->QueryInt(
        "SELECT COUNT(*) FROM (SELECT DISTINCT min(media_id_a, media_id_b), max(media_id_a, media_id_b) "
        "FROM duplicates)");
    ASSERT_TRUE(distinct.ok());
    EXPECT_EQ(pairs().size(), static_cast<size_t>(**distinct));
    EXPECT_EQ(pairs().size(), 3u);
}

// The scans' task, as GET /api/tasks/progress lists it: "" when none.
std::string taskState(const taskprogress::Registry& tasks) {
    auto task = tasks.Find(kScanTaskID);
    if (!task) return "";
    std::string state(taskprogress::ToString(task->Status));
    // A wrong type or label is added to the text, so a test comparing with plain "running" or
    // "done" checks those two fields as well.
    if (task->Type != "duplicates" || task->Label != "Duplicate scan") state += " as " + task->Type + "/" + task->Label;
    return task->Message.empty() ? state : state + ": " + task->Message;
}

// Pairs are recorded only at a scan's end: its task runs from the request
// until no scan runs or waits, so a reader of the task knows when the pairs
// are complete. The post-import scan shows once it takes its turn.
TEST_F(DuplicateScanTest, TheScansShowAsOneTaskUntilTheirPairsAreRecorded) {
    fillLibrary();
    thumbs->hold = true;
    StartManualScan(scans, deps());
    EXPECT_EQ(taskState(tasks), "running");  // already at the request's return
    ASSERT_TRUE(thumbs->waitCalls(1));
    StartManualScan(scans, deps());  // queued behind the running one
    std::thread postImport(runDuplicateScan, std::ref(*scans), std::weak_ptr<db::Database>(database), thumbs, 0ms);
    EXPECT_EQ(taskState(tasks), "running");
    // Nothing can be recorded yet: the running scan is held in its pHash step and the other two
    // wait behind it.
    EXPECT_TRUE(pairs().empty());
    thumbs->release();
    postImport.join();
    WaitForScansIdle(*scans);
    EXPECT_EQ(thumbs->calls, 3);
    EXPECT_EQ(taskState(tasks), "done");
    EXPECT_EQ(pairs().size(), 3u);

    // The post-import scan alone.
    ASSERT_TRUE(database->ExecScript("DELETE FROM duplicates").ok());
    thumbs->hold = true;
    std::thread alone(runDuplicateScan, std::ref(*scans), std::weak_ptr<db::Database>(database), thumbs, 0ms);
    // Three calls were made above, so the fourth is this scan's.
    ASSERT_TRUE(thumbs->waitCalls(4));
    EXPECT_EQ(taskState(tasks), "running");
    thumbs->release();
    alone.join();
    EXPECT_EQ(taskState(tasks), "done");
    // The copies pair although this scan reads no files, because the manual scans above stored
    // their hashes and only the duplicates rows were deleted.
    EXPECT_EQ(pairs().size(), 1u);  // the identical files; the others need the manual scan's levels
}

TEST_F(DuplicateScanTest, TheScansTaskEndsFailedWithTheReasonOrStoppedByTheShutdown) {
    fillLibrary();
    // With the table renamed the scan fails, and SQLite's message has to reach the task. The table
    // gets its name back afterwards so that the second half can query it and fail for no other
    // reason.
    ASSERT_TRUE(database->ExecScript("ALTER TABLE duplicates RENAME TO duplicates_aside").ok());
    testing::internal::CaptureStderr();
    StartManualScan(scans, deps());
    WaitForScansIdle(*scans);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(taskState(tasks), "error: no such table: duplicates") << log;
    ASSERT_TRUE(database->ExecScript("ALTER TABLE duplicates_aside RENAME TO duplicates").ok());

    thumbs->hold = true;
    StartManualScan(scans, deps());
    // The failed scan had already made the first call, so the held one is the second.
    ASSERT_TRUE(thumbs->waitCalls(2));
    EXPECT_EQ(taskState(tasks), "running");
    // Requested while the scan is held, so the stop is in place when the pHash step returns. This
    // is the fixture's own runs object, which the background scans were given through ScanState.
    runs.RequestStop();
    thumbs->release();
    WaitForScansIdle(*scans);
    EXPECT_EQ(taskState(tasks), "stopped");
    EXPECT_TRUE(pairs().empty());
}

}  // namespace
}  // namespace mavlet::duplicates
