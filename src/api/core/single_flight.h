// One computation at a time with a short-lived result: callers that arrive
// while it runs wait for it and share its value, and a value younger than the
// given age is handed out again without computing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace mavlet::api {

template <typename T>
class SingleFlight {
public:
    using Clock = std::chrono::steady_clock;

    // The value of a run that finished less than maxAge ago, else the value of
    // the run in progress, else the value of a new run made on this thread.
    T Get(Clock::duration maxAge, const std::function<T()>& compute) {
        std::unique_lock lock(mu_);
        while (running_) {
            const uint64_t awaited = generation_ + 1;
            done_.wait(lock, [&] { return generation_ >= awaited; });
            if (value_) return *value_;
            // That run ended by throwing: start one (or wait for the next).
        }
        if (value_ && Clock::now() - finishedAt_ < maxAge) return *value_;
        running_ = true;
        lock.unlock();
        std::optional<T> result;
        try {
            result.emplace(compute());
        } catch (...) {
            finish(std::nullopt);
            throw;
        }
        finish(result);
        return *result;
    }

private:
    void finish(const std::optional<T>& result) {
        std::lock_guard lock(mu_);
        value_ = result;
        finishedAt_ = Clock::now();
        running_ = false;
        ++generation_;
        done_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable done_;
    bool running_ = false;
    uint64_t generation_ = 0;  // runs finished so far
    std::optional<T> value_;
    Clock::time_point finishedAt_{};
};

}  // namespace mavlet::api
