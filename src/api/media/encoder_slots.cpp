/*
 * Counts the encoder places taken in the whole process and kills an encoder child that runs past
 * its limit. The count lives in one static object behind a mutex; a slot raises it when taken, and
 * its destructor lowers it and wakes the waiters.
 */
#include "api/media/encoder_slots.h"

#include <algorithm>

namespace mavlet::api {
namespace {

// How often a wait for a place looks whether its client is still there.
constexpr auto kClientCheck = std::chrono::milliseconds(100);

struct Places {
    std::mutex mu;
    std::condition_variable freed;
    int64_t taken = 0;
};

Places& places() {
    static Places p;
    return p;
}

}  // namespace

EncoderSlot EncoderSlot::TryTake(int64_t cap) {
    Places& p = places();
    std::lock_guard lock(p.mu);
    if (p.taken >= cap) return EncoderSlot(false);
    ++p.taken;
    return EncoderSlot(true);
}

EncoderSlot EncoderSlot::WaitFor(int64_t cap, std::chrono::milliseconds patience, const std::function<bool()>& gone) {
    Places& p = places();
    const auto until = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(p.mu);
    while (p.taken >= cap) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return EncoderSlot(false);
        // Sleeps at most 100 ms at a time: with 250 ms of patience the waits are about 100, 100
        // and 50 ms.
        p.freed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kClientCheck, until - now));
        if (p.taken < cap) break;
        // gone() runs without the mutex, so a slow check does not hold up other slots; the count
        // may change meanwhile, so the loop tests it again.
        lock.unlock();
        const bool left = gone();
        lock.lock();
        if (left) return EncoderSlot(false);
    }
    ++p.taken;
    return EncoderSlot(true);
}

EncoderSlot::~EncoderSlot() {
    // A slot that got no place, or was moved from, has nothing to give back.
    if (!taken_) return;
    Places& p = places();
    {
        std::lock_guard lock(p.mu);
        --p.taken;
    }
    p.freed.notify_all();
}

KillAtDeadline::KillAtDeadline(platform::ChildProcess& child, std::chrono::milliseconds limit)
    : watcher_([this, &child, limit] {
          std::unique_lock lock(mu_);
          if (!disarmed_.wait_for(lock, limit, [this] { return done_; })) child.Kill();
      }) {}

KillAtDeadline::~KillAtDeadline() {
    {
        std::lock_guard lock(mu_);
        done_ = true;
    }
    disarmed_.notify_all();
    // Returns only when the watcher has finished with the child, so no kill can follow.
    watcher_.join();
}

}  // namespace mavlet::api
