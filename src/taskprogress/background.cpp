#include "taskprogress/background.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace mavlet::taskprogress {
namespace {

thread_local std::stop_token currentStop;

}  // namespace

BackgroundRuns::~BackgroundRuns() {
    std::unique_lock lock(mu_);
    stop_.request_stop();
    changed_.wait(lock, [&] { return allDoneLocked(); });
    joinFinishedLocked();
}

bool BackgroundRuns::allDoneLocked() const {
    return std::all_of(runs_.begin(), runs_.end(), [](const Run& r) { return r.done; });
}

bool BackgroundRuns::Start(std::string name, Work work) {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) return false;
    joinFinishedLocked();
    Run& run = runs_.emplace_back();
    run.name = std::move(name);
    try {
        // The run's own token is never asked; the shared one is.
        run.thread = std::jthread([this, &run, work = std::move(work), token = stop_.get_token()] {
            currentStop = token;
            try {
                work(token);
            } catch (...) {
                // One failed run never takes the process down.
            }
            finished(&run);
        });
    } catch (const std::system_error&) {
        runs_.pop_back();
        return false;
    }
    return true;
}

void BackgroundRuns::finished(Run* run) {
    std::lock_guard lock(mu_);
    run->done = true;
    changed_.notify_all();
}

// Joins the threads that have ended; called with mu_ held. Their join returns
// at once: a done run only has its thread's exit left.
void BackgroundRuns::joinFinishedLocked() {
    for (auto it = runs_.begin(); it != runs_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        if (it->thread.joinable()) it->thread.join();
        it = runs_.erase(it);
    }
}

void BackgroundRuns::RequestStop() {
    std::lock_guard lock(mu_);
    stop_.request_stop();
}

std::vector<std::string> BackgroundRuns::StopAndJoin(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    stop_.request_stop();
    changed_.wait_for(lock, grace, [&] { return allDoneLocked(); });
    joinFinishedLocked();
    std::vector<std::string> left;
    for (const auto& run : runs_) left.push_back(run.name);
    return left;
}

std::vector<std::string> BackgroundRuns::Running() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& run : runs_) {
        if (!run.done) names.push_back(run.name);
    }
    return names;
}

std::stop_token CurrentStop() { return currentStop; }

bool WaitStopped(const std::stop_token& stop, std::chrono::milliseconds period) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing but the stop wakes the wait early.
    (void)cv.wait_for(lock, stop, period, [] { return false; });
    return stop.stop_requested();
}

}  // namespace mavlet::taskprogress
