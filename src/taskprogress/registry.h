// Progress of long background work (scans, thumbnails, conversions, AI
// batches), kept in memory for the browser to poll. Nothing here fails and
// nothing is stored on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavlet::taskprogress {

class BackgroundRuns;

enum class TaskStatus { Running, Done, Error, Stopped };

// "running", "done", "error" or "stopped".
std::string_view ToString(TaskStatus status);

using Clock = std::chrono::system_clock;

struct Task {
    std::string ID;
    std::string Type;
    std::string Label;
    int64_t Current = 0;
    int64_t Total = 0;  // 0 when unknown
    TaskStatus Status = TaskStatus::Running;
    Clock::time_point StartedAt{};
    std::string ETA;      // empty: left out of the JSON
    double Speed = 0;     // items per second since the start; 0: left out of the JSON
    std::string Message;  // why the task ended as it did; empty: left out of the JSON
};

// Runs `work` once after `delay` without blocking the caller.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
using NowFunction = std::function<Clock::time_point()>;

// Delays after which a finished or failed task leaves the registry.
inline constexpr std::chrono::milliseconds kFinishRemovalDelay{10'000};
inline constexpr std::chrono::milliseconds kErrorRemovalDelay{15'000};

class Registry {
public:
    // Real clock; the delayed removals are runs of `runs`, so the shutdown
    // ends their wait and joins them. `runs` outlives the registry.
    explicit Registry(BackgroundRuns& runs);
    // For tests: a chosen clock and a chosen way to run the delayed removals.
    Registry(NowFunction now, Scheduler scheduler);

    // Creates a running task under `id`, replacing whatever task had that id.
    void Start(const std::string& id, const std::string& taskType, const std::string& label, int64_t total);
    // Sets the items done and recomputes speed and remaining time.
    void Update(const std::string& id, int64_t current);
    void UpdateTotal(const std::string& id, int64_t total);
    // Marks the task done (current = total); it is removed 10 s later.
    void Finish(const std::string& id);
    // Marks the task failed, with the reason when there is one to show; it
    // is removed 15 s later.
    void Error(const std::string& id, const std::string& message = "");
    // Marks the task stopped before its end (current stays), with what the
    // stop left undone when there is that to show; it is removed 10 s later.
    void Stop(const std::string& id, const std::string& message = "");
    // Copies of every task, in no particular order.
    std::vector<Task> All() const;
    // A copy of the task under `id`, if there is one.
    std::optional<Task> Find(const std::string& id) const;
    bool IsRunning(const std::string& id) const;

private:
    struct Entry {
        Task task;
        // Distinguishes successive tasks under one id, so that the delayed
        // removal of an earlier run never takes away a newer one.
        uint64_t generation = 0;
    };
    struct State {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, Entry> tasks;
        uint64_t nextGeneration = 1;
    };

    void end(const std::string& id, const std::function<void(Task&)>& mark, std::chrono::milliseconds removalDelay);
    void scheduleRemoval(const std::string& id, uint64_t generation, std::chrono::milliseconds delay);

    // Shared with pending removals, which may outlive the registry object.
    std::shared_ptr<State> state_;
    NowFunction now_;
    Scheduler scheduler_;
};

// Remaining time as "42s", "4m 5s" or "2h 0m".
std::string formatETA(double seconds);

// RFC 3339 in local time with its UTC offset ("Z" when zero) and up to nine
// fraction digits, trailing zeros dropped.
std::string formatTimestamp(Clock::time_point t);

// The task's JSON object: id, type, label, current, total, status,
// started_at, then eta, speed and message when set.
nlohmann::ordered_json ToJSON(const Task& task);
// A JSON array of tasks; [] when there are none.
nlohmann::ordered_json ToJSON(const std::vector<Task>& tasks);

}  // namespace mavlet::taskprogress
