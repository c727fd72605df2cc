/*
 * Drives the task registry through start, progress, end and delayed removal, and checks the task
 * fields and their JSON form. The clock and the removal scheduler are passed in, so most tests use
 * ManualTime and step over delays of many seconds without waiting. Ending a task hands a removal
 * to the scheduler, and advance() runs it once its due time is reached. Tests that compare
 * timestamps as text first fix the time zone with ZoneGuard. Two tests near the end leave the
 * manual clock: one updates and reads from several threads, the other lets the removal run in a
 * real background set.
 */
#include "taskprogress/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "taskprogress/background.h"

namespace mavlet::taskprogress {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to, and removals that run when it passes
// their due time.
class ManualTime {
public:
    Clock::time_point now() const { return now_; }

    // The due time is fixed at the moment of the call, so later steps of the clock shorten what is
    // left of the delay.
    void schedule(std::chrono::milliseconds delay, std::function<void()> work) {
        pending_.push_back({now_ + delay, std::move(work)});
    }

    // Moves the clock first, so that work run here already sees the new time. Work due exactly now
    // counts as ready: a 10 s removal survives a step of 9999 ms and runs on the next 1 ms.
    void advance(Clock::duration d) {
        now_ += d;
        auto due =
            std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.due > now_; });
        // The ready entries leave pending_ before any of them runs, so work that calls schedule()
        // again cannot disturb the loop. The stable partition keeps them in the order they were
        // scheduled, not sorted by due time.
        std::vector<Pending> ready(std::make_move_iterator(due), std::make_move_iterator(pending_.end()));
        pending_.erase(due, pending_.end());
        for (auto& p : ready) p.work();
    }

    // Gives the time left for each waiting removal, in scheduling order. Just after scheduling
    // this equals the full delay; 4 s later a 10 s removal would show 6 s.
    std::vector<std::chrono::milliseconds> pendingDelays() const {
        std::vector<std::chrono::milliseconds> out;
        for (const auto& p : pending_)
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now_));
        return out;
    }

    // Both callbacks hold a pointer to this object, so it must outlive the registry and stay where
    // it is. The tests declare it before the registry for that reason.
    Registry makeRegistry() {
        return Registry([this] { return now(); },
                        [this](std::chrono::milliseconds d, std::function<void()> w) { schedule(d, std::move(w)); });
    }

private:
    // Holds an absolute due time, which advance() can compare with the clock without counting down
    // every entry.
    struct Pending {
        Clock::time_point due;
        std::function<void()> work;
    };
    // 2024-03-01T12:00:00Z, a point with a whole-second value.
    Clock::time_point now_ = Clock::from_time_t(1709294400);
    std::vector<Pending> pending_;
};

// Returns a copy taken at the time of the call. A test that changes the task afterwards has to
// call this again to see the change.
std::optional<Task> find(const Registry& r, const std::string& id) {
    for (const Task& t : r.All()) {
        if (t.ID == id) return t;
    }
    return std::nullopt;
}

// Runs the body with TZ set to a POSIX zone rule, restoring it afterwards.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // The old value is copied into a string because the pointer from getenv may become invalid
        // once setenv changes the variable.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own zone data, which tzset() reloads from TZ.
        tzset();
    }
    // A TZ that was not set before is removed again, since unset means the system's default zone
    // and no value would say the same.
    ~ZoneGuard() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(TaskProgressTest, StartCreatesRunningTaskWithItsJSONForm) {
    // started_at is written with the local offset, so the expected text holds only in a fixed
    // zone.
    ZoneGuard utc("UTC0");
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("scan", "scan", "Media Scan", 0);

    auto all = r.All();
    ASSERT_EQ(all.size(), 1u);
    // The whole text is compared, which also checks the key order and that eta, speed and message
    // are left out while they have nothing to say.
    EXPECT_EQ(ToJSON(all).dump(), R"([{"id":"scan","type":"scan","label":"Media Scan","current":0,"total":0,)"
                                  R"("status":"running","started_at":"2024-03-01T12:00:00Z"}])");
    EXPECT_TRUE(r.IsRunning("scan"));
}

TEST(TaskProgressTest, EmptyRegistryListsAsEmptyArray) {
    ManualTime time;
    Registry r = time.makeRegistry();
    EXPECT_TRUE(r.All().empty());
    EXPECT_EQ(ToJSON(r.All()).dump(), "[]");
}

TEST(TaskProgressTest, StartReplacesAnExistingTask) {
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("scan", "scan", "Media Scan", 0);
    r.UpdateTotal("scan", 50);
    // Gives the first run values that a restart must clear: 10 of 50 after 5 s is a speed of 2 per
    // second with 20 s left. The 2 s after the finish make the new start time differ from the old
    // one.
    time.advance(5s);
    r.Update("scan", 10);
    r.Finish("scan");
    time.advance(2s);

    r.Start("scan", "scan", "Medien-Scan", 80);
    auto task = find(r, "scan");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Label, "Medien-Scan");
    EXPECT_EQ(task->Current, 0);
    EXPECT_EQ(task->Total, 80);
    EXPECT_EQ(task->Status, TaskStatus::Running);
    EXPECT_EQ(task->StartedAt, time.now());
    EXPECT_TRUE(task->ETA.empty());
    EXPECT_EQ(task->Speed, 0);
    // The restart takes the place of the ended task instead of adding a second entry with the same
    // id.
    EXPECT_EQ(r.All().size(), 1u);
}

// Speed is the current count divided by the time since the start, and the ETA is the remaining
// count divided by that speed. For 25 of 100 after 10 s this gives 2.5 per second and 75 / 2.5 =
// 30 s.
TEST(TaskProgressTest, UpdateComputesSpeedAndRemainingTime) {
    struct Case {
        const char* name;
        int64_t total;
        std::chrono::milliseconds elapsed;
        std::vector<int64_t> updates;  // applied in order, all at `elapsed`
        int64_t wantCurrent;
        double wantSpeed;
        const char* wantETA;
    };
    // In the longer rows, 980 left at 2 per second is 490 s, or 8m 10s, and 99999 left at 0.25 per
    // second is 399996 s, or 111h 6m with the seconds dropped. A count of zero or less is stored,
    // but the speed and ETA of the update before it stay.
    const Case cases[] = {
        {"quarter done after 10 s", 100, 10s, {25}, 25, 2.5, "30s"},
        {"minutes left", 1000, 10s, {20}, 20, 2.0, "8m 10s"},
        {"hours left", 100000, 4s, {1}, 1, 0.25, "111h 6m"},
        {"reaching the total clears both", 100, 10s, {25, 100}, 100, 0, ""},
        {"beyond the total clears both", 100, 10s, {25, 150}, 150, 0, ""},
        {"unknown total never computes", 0, 10s, {25}, 25, 0, ""},
        {"zero keeps earlier values", 100, 10s, {25, 0}, 0, 2.5, "30s"},
        {"negative keeps earlier values", 100, 10s, {25, -3}, -3, 2.5, "30s"},
        {"no time elapsed computes nothing", 100, 0s, {25}, 25, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own clock and registry, so no speed or ETA carries over from the row
        // before.
        ManualTime time;
        Registry r = time.makeRegistry();
        r.Start("t", "thumbnails", "Generating Thumbnails", c.total);
        time.advance(c.elapsed);
        for (int64_t u : c.updates) r.Update("t", u);
        auto task = find(r, "t");
        ASSERT_TRUE(task);
        EXPECT_EQ(task->Current, c.wantCurrent);
        EXPECT_DOUBLE_EQ(task->Speed, c.wantSpeed);
        EXPECT_EQ(task->ETA, c.wantETA);

        auto json = ToJSON(*task);
        // The JSON form leaves out eta and speed when they are unset, so a reader has to treat
        // both keys as optional.
        EXPECT_EQ(json.contains("eta"), std::string(c.wantETA) != "");
        EXPECT_EQ(json.contains("speed"), c.wantSpeed != 0);
    }
}

TEST(TaskProgressTest, JSONPlacesEtaAndSpeedLast) {
    ZoneGuard utc("UTC0");
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("regen_thumbs", "thumbnails", "Regenerating Thumbnails", 100);
    time.advance(10s);
    r.Update("regen_thumbs", 25);
    EXPECT_EQ(ToJSON(r.All()).dump(),
              R"([{"id":"regen_thumbs","type":"thumbnails","label":"Regenerating Thumbnails",)"
              R"("current":25,"total":100,"status":"running","started_at":"2024-03-01T12:00:00Z",)"
              R"("eta":"30s","speed":2.5}])");
}

TEST(TaskProgressTest, UpdateTotalChangesOnlyTheTotal) {
    ManualTime time;
    Registry r = time.makeRegistry();
    // A total of 0 stands for an unknown amount; the count is kept all the same and has to survive
    // when the total becomes known.
    r.Start("scan_thumbs", "thumbnails", "Generating Thumbnails", 0);
    r.Update("scan_thumbs", 7);
    r.UpdateTotal("scan_thumbs", 40);
    auto task = find(r, "scan_thumbs");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Total, 40);
    EXPECT_EQ(task->Current, 7);
    EXPECT_EQ(task->Status, TaskStatus::Running);
}

TEST(TaskProgressTest, FinishedTaskStaysTenSecondsThenGoes) {
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("regen_previews", "previews", "Preview Clips", 30);
    time.advance(3s);
    r.Update("regen_previews", 12);
    // Finishing lifts the count from 12 to the total of 30, so a completed task reads as full even
    // if its last updates never came.
    r.Finish("regen_previews");

    auto task = find(r, "regen_previews");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Done);
    EXPECT_EQ(task->Current, 30);
    EXPECT_FALSE(r.IsRunning("regen_previews"));
    EXPECT_EQ(ToJSON(*task)["status"], "done");

    // The two steps meet the limit exactly: the task is still listed at 9.999 s and gone at 10 s.
    time.advance(9999ms);
    EXPECT_TRUE(find(r, "regen_previews"));
    time.advance(1ms);
    EXPECT_FALSE(find(r, "regen_previews"));
}

TEST(TaskProgressTest, FailedTaskKeepsItsCountsFifteenSecondsThenGoes) {
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("convert_7", "convert", "Konvertiere → MP4 (remux)", 100);
    time.advance(2s);
    // 40 in 2 s is 20 per second, which leaves 3 s for the other 60. Unlike a finish, an error
    // keeps the count, and the ETA stays as well.
    r.Update("convert_7", 40);
    r.Error("convert_7");

    auto task = find(r, "convert_7");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Status, TaskStatus::Error);
    EXPECT_EQ(task->Current, 40);
    EXPECT_EQ(task->Total, 100);
    EXPECT_FALSE(task->ETA.empty());
    EXPECT_EQ(ToJSON(*task)["status"], "error");
    EXPECT_EQ(ToJSON(*task)["label"], "Konvertiere → MP4 (remux)");

    time.advance(14s);
    EXPECT_TRUE(find(r, "convert_7"));
    time.advance(1s);
    EXPECT_FALSE(find(r, "convert_7"));
}

TEST(TaskProgressTest, AStoppedTaskKeepsItsCountAndAFailureItsReason) {
    ZoneGuard utc("UTC0");
    ManualTime time;
    Registry r = time.makeRegistry();
    // The clock does not move between start and update in this test, so no speed or ETA is
    // computed and the exact JSON texts below contain neither.
    r.Start("ai_caption", "ai_tagging", "Beschreibung generieren", 125);
    r.Update("ai_caption", 31);
    r.Stop("ai_caption");
    auto stopped = find(r, "ai_caption");
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(r.IsRunning("ai_caption"));
    EXPECT_EQ(stopped->Current, 31) << "a stop is no completion";
    EXPECT_EQ(ToJSON(*stopped)["status"], "stopped");
    EXPECT_FALSE(ToJSON(*stopped).contains("message"));
    // A stop may say what it left undone.
    r.Start("regen_thumbs", "thumbnails", "Regenerating Thumbnails", 5);
    r.Update("regen_thumbs", 2);
    // The optional reason appears in the JSON as message, after started_at; the stop above gave
    // none, and the key was absent.
    r.Stop("regen_thumbs", "3 of 5 not made: 3 not reached before the stop");
    EXPECT_EQ(ToJSON(*find(r, "regen_thumbs")).dump(),
              R"({"id":"regen_thumbs","type":"thumbnails","label":"Regenerating Thumbnails","current":2,"total":5,)"
              R"("status":"stopped","started_at":"2024-03-01T12:00:00Z",)"
              R"("message":"3 of 5 not made: 3 not reached before the stop"})");

    r.Start("ai_transcribe", "ai_tagging", "Untertitel erzeugen", 0);
    r.Error("ai_transcribe", "whisper.cpp missing");
    EXPECT_EQ(ToJSON(*find(r, "ai_transcribe")).dump(),
              R"({"id":"ai_transcribe","type":"ai_tagging","label":"Untertitel erzeugen","current":0,"total":0,)"
              R"("status":"error","started_at":"2024-03-01T12:00:00Z","message":"whisper.cpp missing"})");
    EXPECT_EQ(r.Find("ai_transcribe")->Message, "whisper.cpp missing");
    EXPECT_FALSE(r.Find("nope"));
    // A new run of the id starts without the old reason.
    r.Start("ai_transcribe", "ai_tagging", "Untertitel erzeugen", 0);
    EXPECT_TRUE(r.Find("ai_transcribe")->Message.empty());

    // Two stops wait 10 s each and the error 15 s, in the order of the calls. The restart of
    // ai_transcribe did not withdraw the removal of its earlier run, which is still in the list.
    EXPECT_EQ(time.pendingDelays(), (std::vector<std::chrono::milliseconds>{10s, 10s, 15s}));
    time.advance(10s);
    EXPECT_FALSE(find(r, "ai_caption"));
}

TEST(TaskProgressTest, RemovalOfAnEarlierRunLeavesARestartedTaskAlone) {
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("scan", "scan", "Media Scan", 10);
    r.Finish("scan");
    time.advance(4s);
    // The first run's removal is due at 10 s and the restart comes at 4 s. When that removal runs,
    // it must see that the id now belongs to another run and leave it alone.
    r.Start("scan", "scan", "Media Scan", 10);
    time.advance(6s);  // the earlier run's removal falls due here

    EXPECT_TRUE(r.IsRunning("scan"));
    r.Update("scan", 3);
    auto task = find(r, "scan");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Current, 3);

    // The second run ends at 10 s on this clock, so its own removal comes at 25 s and does take
    // the task away.
    r.Error("scan");
    time.advance(15s);
    EXPECT_FALSE(find(r, "scan"));
}

TEST(TaskProgressTest, StatusCanChangeAfterFinishing) {
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("face_scan", "face_scan", "Face Scan", 5);
    // Finish and Error each schedule a removal, due after 10 s and 15 s. Both belong to the same
    // run, so the earlier one applies although the status has changed to error since.
    r.Finish("face_scan");
    r.Error("face_scan");
    EXPECT_EQ(find(r, "face_scan")->Status, TaskStatus::Error);
    r.Update("face_scan", 2);
    EXPECT_EQ(find(r, "face_scan")->Current, 2);
    // The first removal (after 10 s) takes the task away.
    time.advance(10s);
    EXPECT_FALSE(find(r, "face_scan"));
}

TEST(TaskProgressTest, UnknownIdsAreIgnored) {
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("scan", "scan", "Media Scan", 10);
    r.Update("nope", 5);
    r.UpdateTotal("nope", 5);
    r.Finish("nope");
    r.Error("nope");
    EXPECT_FALSE(r.IsRunning("nope"));
    ASSERT_EQ(r.All().size(), 1u);
    EXPECT_EQ(find(r, "scan")->Current, 0);
    EXPECT_EQ(find(r, "scan")->Total, 10);
    // 20 s is longer than both removal delays, so a removal wrongly scheduled by the calls above
    // would have run by now.
    time.advance(20s);
    EXPECT_TRUE(r.IsRunning("scan"));
}

TEST(TaskProgressTest, FinishSchedulesTheDocumentedDelays) {
    ManualTime time;
    Registry r = time.makeRegistry();
    r.Start("a", "scan", "A", 1);
    r.Start("b", "scan", "B", 1);
    r.Finish("a");
    r.Error("b");
    EXPECT_EQ(time.pendingDelays(), (std::vector<std::chrono::milliseconds>{10s, 15s}));
}

TEST(TaskProgressTest, FormatETA) {
    // Fractions of a second are cut off, not rounded: 59.9 gives 59s. From one hour on the seconds
    // are dropped, so 7230 s reads 2h 0m. Hours do not roll over into days, as 96000 s gives 26h
    // 40m, and negative input counts as zero.
    const std::pair<double, const char*> cases[] = {
        {0, "0s"},         {42.7, "42s"},   {59.9, "59s"},   {60, "1m 0s"},      {245, "4m 5s"},
        {3599, "59m 59s"}, {3600, "1h 0m"}, {7230, "2h 0m"}, {96000, "26h 40m"}, {-5, "0s"},
    };
    for (const auto& [seconds, want] : cases) {
        EXPECT_EQ(formatETA(seconds), want) << seconds;
    }
}

TEST(TaskProgressTest, TimestampsCarryTheLocalOffsetAndTrimmedFraction) {
    const Clock::time_point base = Clock::from_time_t(1709294400);  // 2024-03-01T12:00:00Z
    struct Case {
        const char* tz;
        Clock::duration fraction;
        const char* want;
    };
    // POSIX zone rules count the offset westwards, so CET-1 lies one hour east of UTC and is
    // written +01:00. Zeros at the end of the fraction are trimmed: 120 us is .000120000 and
    // becomes .00012, and a whole second has no fraction at all.
    const Case cases[] = {
        {"UTC0", 0ns, "2024-03-01T12:00:00Z"},
        {"UTC0", 500ms, "2024-03-01T12:00:00.5Z"},
        {"UTC0", 123456789ns, "2024-03-01T12:00:00.123456789Z"},
        {"UTC0", 120us, "2024-03-01T12:00:00.00012Z"},
        {"CET-1", 250ms, "2024-03-01T13:00:00.25+01:00"},
        {"IST-5:30", 0ns, "2024-03-01T17:30:00+05:30"},
        {"EST5", 0ns, "2024-03-01T07:00:00-05:00"},
    };
    for (const Case& c : cases) {
        ZoneGuard zone(c.tz);
        // The cast is needed because the clock's tick may be coarser than a nanosecond, and such a
        // conversion is not made implicitly.
        EXPECT_EQ(formatTimestamp(base + std::chrono::duration_cast<Clock::duration>(c.fraction)), c.want) << c.tz;
    }
}

TEST(TaskProgressTest, ConcurrentProducersAndReadersSeeWholeTasks) {
    // This scheduler runs the removal inside the call that schedules it. A plain lock held across
    // that call and taken again by the removal would hang the test here.
    Registry r([] { return Clock::now(); }, [](std::chrono::milliseconds, std::function<void()> work) { work(); });
    constexpr int kTasks = 4;
    constexpr int64_t kSteps = 2000;
    for (int i = 0; i < kTasks; ++i) r.Start("t" + std::to_string(i), "scan", "T", kSteps);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            for (const Task& t : r.All()) {
                // Every whole task has a count between 0 and its total and the label T, so
                // anything else means the reader saw a half-written one.
                if (t.Current < 0 || t.Current > t.Total || t.Label != "T") ++torn;
            }
        }
    });
    std::vector<std::thread> producers;
    for (int i = 0; i < kTasks; ++i) {
        // Each producer updates only its own id. The index is captured by value because the loop
        // changes it while the threads are starting.
        producers.emplace_back([&, i] {
            const std::string id = "t" + std::to_string(i);
            for (int64_t s = 1; s <= kSteps; ++s) r.Update(id, s);
        });
    }
    for (auto& p : producers) p.join();
    // The reader is told to end only after all producers are joined, so it keeps reading for as
    // long as they write.
    done = true;
    reader.join();

    EXPECT_EQ(torn, 0);
    for (int i = 0; i < kTasks; ++i) {
        auto task = find(r, "t" + std::to_string(i));
        ASSERT_TRUE(task);
        EXPECT_EQ(task->Current, kSteps);
        // The last update reached the total of 2000, which clears the ETA.
        EXPECT_TRUE(task->ETA.empty());
    }
    // With a scheduler that runs at once, Finish removes straight away.
    r.Finish("t0");
    EXPECT_FALSE(find(r, "t0"));
}

// On the real clock a removal is a run of the set the registry was given: a
// stop of that set ends the wait, and the task stays listed.
TEST(TaskProgressTest, RemovalsAreRunsOfTheGivenSet) {
    // Locals are destroyed in reverse order, so the registry goes before this set. StopAndJoin has
    // ended the removal run by then.
    BackgroundRuns runs;
    Registry r(runs);
    r.Start("t0", "scan", "probe", 1);
    r.Finish("t0");
    EXPECT_EQ(runs.Running(), std::vector<std::string>{"task_removal"});
    EXPECT_TRUE(runs.StopAndJoin(std::chrono::seconds(10)).empty());
    const auto tasks = r.All();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Status, TaskStatus::Done);
}

}  // namespace
}  // namespace mavlet::taskprogress
