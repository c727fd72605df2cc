/*
 * Covers the life of named background runs: a run is listed from its start until it ends, a stop
 * reaches it through its stop token, and a join with a time limit returns the names of the runs
 * that did not end in time. The bodies mostly wait on a Gate, so the test decides when a run may
 * end instead of relying on sleeps. The last test covers the stoppable wait on its own.
 */
#include "taskprogress/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace mavlet::taskprogress;
using namespace std::chrono_literals;

namespace {

// Waits for its stop token, or for the test to let it go.
struct Gate {
    std::mutex mu;
    std::condition_variable_any cv;
    bool open = false;
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    // True when it ended by the stop request.
    bool wait(std::stop_token stop) {
        std::unique_lock lock(mu);
        // The predicate is checked under mu before sleeping, so a release that comes before the
        // wait is not lost.
        cv.wait(lock, stop, [&] { return open; });
        // If the gate was opened and a stop requested as well, this counts as a release.
        return !open;
    }
};

}  // namespace

TEST(BackgroundRuns, ARunIsRegisteredUntilItEnds) {
    BackgroundRuns runs;
    Gate gate;
    std::promise<void> ended;
    ASSERT_TRUE(runs.Start("regen_thumbs", [&](std::stop_token stop) {
        gate.wait(stop);
        ended.set_value();
    }));
    EXPECT_EQ(runs.Running(), std::vector<std::string>{"regen_thumbs"});
    gate.release();
    ended.get_future().wait();
    EXPECT_TRUE(runs.StopAndJoin(5s).empty());
    EXPECT_TRUE(runs.Running().empty());
}

TEST(BackgroundRuns, StopAsksEveryRunToEndAndJoinsIt) {
    BackgroundRuns runs;
    Gate gate;
    std::atomic<int> stoppedByRequest{0};
    // The three runs share one gate that is never released, so only the stop request can raise the
    // counter.
    for (const char* name : {"feeder", "convert_7", "scan"}) {
        ASSERT_TRUE(runs.Start(name, [&](std::stop_token stop) {
            if (gate.wait(stop)) ++stoppedByRequest;
        }));
    }
    EXPECT_EQ(runs.Running().size(), 3u);
    EXPECT_TRUE(runs.StopAndJoin(30s).empty());
    EXPECT_EQ(stoppedByRequest.load(), 3);
    EXPECT_TRUE(runs.Running().empty());
}

TEST(BackgroundRuns, NoRunStartsOnceTheStopWasRequested) {
    BackgroundRuns runs;
    runs.RequestStop();
    bool ran = false;
    EXPECT_FALSE(runs.Start("late", [&](std::stop_token) { ran = true; }));
    EXPECT_TRUE(runs.StopAndJoin(1s).empty());
    EXPECT_FALSE(ran);
}

TEST(BackgroundRuns, ARunThatIgnoresTheStopIsNamedAndLeftGoing) {
    BackgroundRuns runs;
    Gate gate;
    // An empty stop token can never be signalled, so this wait ends only by release() and outlasts
    // the 50 ms limit.
    ASSERT_TRUE(runs.Start("stubborn", [&](std::stop_token) { gate.wait({}); }));
    EXPECT_EQ(runs.StopAndJoin(50ms), std::vector<std::string>{"stubborn"});
    gate.release();  // the destructor then joins it
}

TEST(BackgroundRuns, AnExceptionEndsOnlyItsRun) {
    BackgroundRuns runs;
    // An exception that leaves a thread's function ends the whole process, so it has to be caught
    // around the body; the second run shows that the set still works.
    ASSERT_TRUE(runs.Start("throws", [](std::stop_token) { throw std::runtime_error("boom"); }));
    std::promise<void> ran;
    ASSERT_TRUE(runs.Start("next", [&](std::stop_token) { ran.set_value(); }));
    ran.get_future().wait();
    EXPECT_TRUE(runs.StopAndJoin(5s).empty());
}

TEST(WaitStopped, EndsAtTheStopOrAfterThePeriod) {
    std::stop_source stop;
    // No stop was requested yet, so the full period passes and the answer is false.
    EXPECT_FALSE(WaitStopped(stop.get_token(), 1ms));
    std::thread stopper([&] { stop.request_stop(); });
    // Only the stop can end this wait within the test's time.
    EXPECT_TRUE(WaitStopped(stop.get_token(), 24h));
    stopper.join();
    // With the stop already requested the wait has to return at once, not only when the request
    // arrives during it.
    EXPECT_TRUE(WaitStopped(stop.get_token(), 24h));
}
