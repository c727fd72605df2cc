#include "platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace mavlet::platform {
namespace {

// Arenas for the whole process: requests are short and each thread keeps
// its own small cache before it reaches an arena, so a few arenas serve
// hundreds of connection threads without waiting on each other.
constexpr int kMallocArenas = 4;

bool environmentChoseArenas() {
    if (std::getenv("MALLOC_ARENA_MAX")) return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, "glibc.malloc.arena_max");
}

}  // namespace

void BoundMallocArenas() {
    if (environmentChoseArenas()) return;
    (void)mallopt(M_ARENA_MAX, kMallocArenas);  // 0 only for an unknown option: nothing to do then
}

void ReleaseFreeMemory(std::chrono::milliseconds minGap) {
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> last{0};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep before = last.load();
    const Clock::rep gap = std::chrono::duration_cast<Clock::duration>(minGap).count();
    if (before != 0 && now - before < gap) return;
    if (!last.compare_exchange_strong(before, now)) return;  // another thread trims now
    (void)malloc_trim(0);  // returns only whether memory went back
}

}  // namespace mavlet::platform
