// What the routes that run a whole ffmpeg encoder for one client share: the
// live transcodes and the photo renderings take their places from one count,
// no more at once than there are heavy-operation slots, and a watch kills a
// run that outlives its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/process.h"

namespace mavlet::api {

// One of `cap` encoder places, held for as long as it lives.
class EncoderSlot {
public:
    // A place when one is free now.
    static EncoderSlot TryTake(int64_t cap);
    // A place as soon as one is free, waiting at most `patience`; none when
    // that passed or `gone()` (asked now and then) says nobody waits anymore.
    static EncoderSlot WaitFor(int64_t cap, std::chrono::milliseconds patience, const std::function<bool()>& gone);

    EncoderSlot(EncoderSlot&& other) noexcept : taken_(std::exchange(other.taken_, false)) {}
    EncoderSlot& operator=(EncoderSlot&&) = delete;
    EncoderSlot(const EncoderSlot&) = delete;
    ~EncoderSlot();
    bool taken() const { return taken_; }

private:
    explicit EncoderSlot(bool taken) : taken_(taken) {}
    bool taken_ = false;
};

// Kills a child that is still running when its time is up. Disarmed when
// destroyed, which must happen before the child is waited for (a reaped
// child's process group may belong to someone else).
class KillAtDeadline {
public:
    KillAtDeadline(platform::ChildProcess& child, std::chrono::milliseconds limit);
    ~KillAtDeadline();
    KillAtDeadline(const KillAtDeadline&) = delete;
    KillAtDeadline& operator=(const KillAtDeadline&) = delete;

private:
    std::mutex mu_;
    std::condition_variable disarmed_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace mavlet::api
