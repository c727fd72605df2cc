// Background runs started by requests (regenerations, batch feeders,
// conversions, scans): each on a thread of its own, registered while it runs,
// asked to stop through its stop token and joined at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace mavlet::taskprogress {

class BackgroundRuns {
public:
    // The work gets the run's stop token; long work checks it between items
    // and ends early once a stop is requested.
    using Work = std::function<void(std::stop_token)>;

    BackgroundRuns() = default;
    // Asks the runs to stop and waits for every one to end.
    ~BackgroundRuns();
    BackgroundRuns(const BackgroundRuns&) = delete;
    BackgroundRuns& operator=(const BackgroundRuns&) = delete;

    // Starts `work` on a new thread under `name`. False, and nothing runs,
    // once the stop was requested or when no thread can be started. An
    // exception that leaves the work ends only that run.
    bool Start(std::string name, Work work);

    // Asks every run to stop; no new run starts from now on.
    void RequestStop();
    // Stopped by RequestStop: long work a request does on its own thread
    // (a bulk edit, an emptying of the trash) checks it between batches.
    std::stop_token StopToken() const { return stop_.get_token(); }
    // RequestStop, then waits up to `grace` for the runs to end and joins
    // them. The names of the runs still going after it (left to finish on
    // their own).
    std::vector<std::string> StopAndJoin(std::chrono::milliseconds grace);

    // The names of the runs going now, in start order.
    std::vector<std::string> Running() const;

private:
    struct Run {
        std::string name;
        std::jthread thread;
        bool done = false;
    };
    bool allDoneLocked() const;
    void joinFinishedLocked();
    void finished(Run* run);

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::stop_source stop_;
    std::list<Run> runs_;
};

// The stop token of the run this thread is serving: long work deep inside a
// run (an import, a thumbnail batch) checks it between items without every
// layer passing it on. On a thread that serves no run, a token never stopped.
std::stop_token CurrentStop();

// Waits `period`, or less when a stop is requested meanwhile; true when the
// stop was requested (the caller ends), false when the period passed.
bool WaitStopped(const std::stop_token& stop, std::chrono::milliseconds period);

}  // namespace mavlet::taskprogress
