/*
 * Keeps a mutex-guarded map of tasks by id, which workers update and readers copy from. Start
 * inserts a task, Update refreshes its figures, and Finish, Error and Stop go through end, which
 * marks the task and hands a delayed erase to the scheduler. The map sits in a shared State that
 * the pending erase refers to weakly, and a generation number ties that erase to the task it was
 * made for. Updating or ending an unknown id does nothing.
 */
#include "taskprogress/registry.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "taskprogress/background.h"

namespace mavlet::taskprogress {

namespace {

// A background run, so the shutdown ends the wait and joins it. When none
// starts (no thread to be had, or the shutdown has begun) the task simply
// stays listed.
Scheduler runLaterOn(BackgroundRuns& runs) {
    // runs is captured by reference, so it has to outlive the returned scheduler. Each pending
    // removal occupies a thread of its own for the whole delay.
    return [&runs](std::chrono::milliseconds delay, std::function<void()> work) {
        // False only when no run starts (see above): the task stays listed.
        (void)runs.Start("task_removal", [delay, work = std::move(work)](std::stop_token stop) {
            // WaitStopped returns true on a stop request, and then the removal is skipped.
            if (!WaitStopped(stop, delay)) work();
        });
    };
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string_view ToString(TaskStatus status) {
    switch (status) {
        case TaskStatus::Running:
            return "running";
        case TaskStatus::Done:
            return "done";
        case TaskStatus::Error:
            return "error";
        case TaskStatus::Stopped:
            return "stopped";
    }
    return "running";
}

Registry::Registry(BackgroundRuns& runs) : Registry([] { return Clock::now(); }, runLaterOn(runs)) {}

Registry::Registry(NowFunction now, Scheduler scheduler)
    : state_(std::make_shared<State>()), now_(std::move(now)), scheduler_(std::move(scheduler)) {}

void Registry::Start(const std::string& id, const std::string& taskType, const std::string& label, int64_t total) {
    Task task;
    task.ID = id;
    task.Type = taskType;
    task.Label = label;
    task.Total = total;
    task.StartedAt = now_();
    std::unique_lock lock(state_->mu);
    // Overwrites an entry of the same id; the fresh generation makes a removal still pending for
    // the old one miss.
    state_->tasks[id] = Entry{std::move(task), state_->nextGeneration++};
}

void Registry::Update(const std::string& id, int64_t current) {
    const Clock::time_point now = now_();
    std::unique_lock lock(state_->mu);
    auto it = state_->tasks.find(id);
    if (it == state_->tasks.end()) return;
    Task& task = it->second.task;
    task.Current = current;
    // With Total 100 and Current 25 after 50 s, Speed is 0.5 and the remaining 75 items take 150
    // s, shown as "2m 30s". Speed is the average since the start, not a recent rate. A current of
    // 0 or an unknown total leaves both fields as they were.
    if (current > 0 && current < task.Total) {
        double elapsed = secondsBetween(task.StartedAt, now);
        // The wall clock can be set back, and a zero or negative interval would give an infinite
        // or negative speed.
        if (elapsed > 0) {
            task.Speed = static_cast<double>(current) / elapsed;
            task.ETA = formatETA(static_cast<double>(task.Total - current) / task.Speed);
        }
    } else if (current >= task.Total && task.Total > 0) {
        task.ETA.clear();
        task.Speed = 0;
    }
}

void Registry::UpdateTotal(const std::string& id, int64_t total) {
    std::unique_lock lock(state_->mu);
    auto it = state_->tasks.find(id);
    // Speed and ETA keep their old values until the next Update.
    if (it != state_->tasks.end()) it->second.task.Total = total;
}

void Registry::Finish(const std::string& id) {
    end(
        id,
        [](Task& task) {
            task.Status = TaskStatus::Done;
            task.Current = task.Total;
        },
        kFinishRemovalDelay);
}

void Registry::Error(const std::string& id, const std::string& message) {
    end(
        id,
        [&](Task& task) {
            task.Status = TaskStatus::Error;
            task.Message = message;
        },
        kErrorRemovalDelay);
}

void Registry::Stop(const std::string& id, const std::string& message) {
    end(
        id,
        [&](Task& task) {
            task.Status = TaskStatus::Stopped;
            task.Message = message;
        },
        kFinishRemovalDelay);
}

// Ending the same task twice schedules two removals; the one that runs first erases it, and the
// other then finds no entry of that generation.
void Registry::end(const std::string& id, const std::function<void(Task&)>& mark,
                   std::chrono::milliseconds removalDelay) {
    uint64_t generation = 0;
    {
        std::unique_lock lock(state_->mu);
        auto it = state_->tasks.find(id);
        if (it == state_->tasks.end()) return;
        mark(it->second.task);
        generation = it->second.generation;
    }
    // Called after the lock is released: a scheduler that runs the work at once on this thread
    // would otherwise lock mu a second time and deadlock.
    scheduleRemoval(id, generation, removalDelay);
}

void Registry::scheduleRemoval(const std::string& id, uint64_t generation, std::chrono::milliseconds delay) {
    std::weak_ptr<State> weak = state_;
    scheduler_(delay, [weak, id, generation] {
        // Keeps State alive for the length of the erase, or gives null once the registry is gone.
        auto state = weak.lock();
        if (!state) return;
        std::unique_lock lock(state->mu);
        auto it = state->tasks.find(id);
        // If the id was started again as generation 8 while the removal for 7 waited, the new
        // entry stays.
        if (it != state->tasks.end() && it->second.generation == generation) state->tasks.erase(it);
    });
}

std::vector<Task> Registry::All() const {
    std::shared_lock lock(state_->mu);
    std::vector<Task> out;
    out.reserve(state_->tasks.size());
    for (const auto& [id, entry] : state_->tasks) out.push_back(entry.task);
    return out;
}

std::optional<Task> Registry::Find(const std::string& id) const {
    std::shared_lock lock(state_->mu);
    auto it = state_->tasks.find(id);
    if (it == state_->tasks.end()) return std::nullopt;
    return it->second.task;
}

bool Registry::IsRunning(const std::string& id) const {
    std::shared_lock lock(state_->mu);
    auto it = state_->tasks.find(id);
    return it != state_->tasks.end() && it->second.task.Status == TaskStatus::Running;
}

std::string formatETA(double seconds) {
    // Clamped so the conversion to an integer stays defined for absurd rates.
    constexpr double kLongest = 1e15;
    // Written as a negation so that NaN also becomes 0.
    if (!(seconds > 0)) seconds = 0;
    if (seconds > kLongest) seconds = kLongest;
    // Fractions are cut, not rounded: 59.9 gives "59s" and 3725 gives "1h 2m".
    const long long s = static_cast<long long>(seconds);
    char buf[64];
    if (s < 60) {
        std::snprintf(buf, sizeof buf, "%llds", s);
    } else if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lldm %llds", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lldh %lldm", s / 3600, (s % 3600) / 60);
    }
    return buf;
}

std::string formatTimestamp(Clock::time_point t) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, so nanos is never negative.
    auto secs = floor<seconds>(t);
    long nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
    std::time_t tt = Clock::to_time_t(time_point_cast<Clock::duration>(secs));
    std::tm local{};
    localtime_r(&tt, &local);

    char buf[80];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(buf, n);
    // Half a second prints as .500000000 and is cut to .5; the trimming loop ends because a
    // positive nanos has a nonzero digit.
    if (nanos > 0) {
        std::snprintf(buf, sizeof buf, ".%09ld", nanos);
        std::string frac(buf);
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    // The sign was taken off above, so an offset of -12600 seconds prints as -03:30.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return out + buf;
}

nlohmann::ordered_json ToJSON(const Task& task) {
    nlohmann::ordered_json j;
    j["id"] = task.ID;
    j["type"] = task.Type;
    j["label"] = task.Label;
    j["current"] = task.Current;
    j["total"] = task.Total;
    j["status"] = std::string(ToString(task.Status));
    j["started_at"] = formatTimestamp(task.StartedAt);
    if (!task.ETA.empty()) j["eta"] = task.ETA;
    if (task.Speed != 0) j["speed"] = task.Speed;
    if (!task.Message.empty()) j["message"] = task.Message;
    return j;
}

nlohmann::ordered_json ToJSON(const std::vector<Task>& tasks) {
    // array() makes an empty list print as []; a default json value would print as null.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const Task& task : tasks) arr.push_back(ToJSON(task));
    return arr;
}

}  // namespace mavlet::taskprogress
