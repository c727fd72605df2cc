#include "platform/memory.h"

#include <malloc.h>

#include <atomic>

namespace mavlet::platform {

void ReleaseFreeMemory(std::chrono::milliseconds minGap) {
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> last{0};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep before = last.load();
    const Clock::rep gap = std::chrono::duration_cast<Clock::duration>(minGap).count();
    if (before != 0 && now - before < gap) return;
    if (!last.compare_exchange_strong(before, now)) return;  // another thread trims now
    (void)malloc_trim(0);                                    // returns only whether memory went back
}

}  // namespace mavlet::platform
