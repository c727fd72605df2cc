#include "platform/memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace mavlet::platform {
namespace {

// glibc's own thresholds end near these once large blocks were freed; fixed,
// they are known, so the sweep below can put them back.
constexpr int kMapAbove = 4 << 20;
constexpr int kTrimAbove = 2 * kMapAbove;
constexpr int kTopPad = 128 << 10;  // glibc's default
// Less than kMapAbove, so it is carved from an arena, and 64 KiB or more,
// so its free makes glibc look at the end of that arena.
constexpr size_t kSweepBlock = 1 << 20;

bool environmentChoseThresholds() {
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") || std::getenv("MALLOC_MMAP_THRESHOLD_") ||
        std::getenv("MALLOC_TOP_PAD_"))
        return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables &&
           (std::strstr(tunables, "glibc.malloc.trim_threshold") ||
            std::strstr(tunables, "glibc.malloc.mmap_threshold") || std::strstr(tunables, "glibc.malloc.top_pad"));
}

bool thresholdsFixed = false;

// The heap's arenas (malloc_info lists one <heap> per arena).
int arenaCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (!out) return 0;
    const bool written = ::malloc_info(0, out) == 0;
    std::fclose(out);
    int count = 0;
    for (const char* at = text; written && (at = std::strstr(at, "<heap nr=")); ++at) ++count;
    std::free(text);
    return count;
}

int processThreads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

// The threads that served the last connections may still be ending, their
// arenas not yet free: waits until their number holds still a moment (at
// most a second).
void waitForEndingThreads() {
    int threads = processThreads();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = processThreads();
        if (now >= threads) return;
        threads = now;
    }
}

// Frees a block of the calling thread's arena: with the trim threshold and
// pad at nothing glibc then trims the free end of that arena, which
// malloc_trim leaves alone in every arena but the main one.
void trimOwnArena() {
    // Volatile, or the compiler drops the unused pair.
    void* volatile block = std::malloc(kSweepBlock);
    std::free(block);
}

// Has `helpers` threads, alive at once, each free a block of its arena as
// trimOwnArena does. A thread that starts takes an arena from glibc's list
// of free ones (the arenas of threads that ended) while there is one, past
// them a new one while glibc's bound allows, and then the arenas in use one
// after the other: twice as many helpers as arenas reach each of them.
// Below glibc's bound the extra helpers make arenas of their own, which stay;
// a few sweeps bring the count to the bound (eight per processor).
void sweepArenas(int helpers) {
    std::latch holding(helpers);
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<size_t>(helpers));
    } catch (const std::exception&) {
        return;  // no memory for the list: nothing to sweep with
    }
    for (int i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back([&holding] {
                void* volatile block = std::malloc(kSweepBlock);
                holding.arrive_and_wait();
                std::free(block);
            });
        } catch (const std::exception&) {
            holding.count_down(helpers - i);  // the ones that could not start
            break;
        }
    }
    for (auto& t : threads) t.join();
}

}  // namespace

void FixHeapThresholds() {
    if (environmentChoseThresholds()) return;
    // mallopt answers 0 only for a value it does not take; glibc's own then stays.
    thresholdsFixed = mallopt(M_MMAP_THRESHOLD, kMapAbove) == 1 && mallopt(M_TRIM_THRESHOLD, kTrimAbove) == 1;
}

// The sweep and the trim, once a burst of clients is over.
static void releaseNow() {
    if (thresholdsFixed) {
        waitForEndingThreads();
        const int arenas = arenaCount();
        if (arenas > 0) {
            (void)mallopt(M_TOP_PAD, 0);
            (void)mallopt(M_TRIM_THRESHOLD, 0);
            sweepArenas(2 * arenas);
            trimOwnArena();
            (void)mallopt(M_TRIM_THRESHOLD, kTrimAbove);
            (void)mallopt(M_TOP_PAD, kTopPad);
        }
    }
    (void)malloc_trim(0);  // returns only whether memory went back
}

MemoryReleaser::MemoryReleaser(std::chrono::milliseconds minGap, std::chrono::milliseconds settle)
    : gap_(minGap), settle_(settle), thread_([this](std::stop_token stop) { run(stop); }) {}

void MemoryReleaser::Request() {
    {
        std::lock_guard lock(mu_);
        wanted_ = true;
        lastRequest_ = std::chrono::steady_clock::now();
    }
    wake_.notify_one();
}

void MemoryReleaser::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last;  // when the last release began
    std::unique_lock lock(mu_);
    while (wake_.wait(lock, stop, [this] { return wanted_; })) {
        // Requests until then are covered by this one release; a later
        // request moves the moment on.
        while (true) {
            Clock::time_point due = lastRequest_ + settle_;
            if (last) due = std::max(due, *last + gap_);
            if (Clock::now() >= due) break;
            (void)wake_.wait_until(lock, stop, due, [] { return false; });  // false: the time came or the stop
            if (stop.stop_requested()) return;
        }
        wanted_ = false;
        lock.unlock();
        last = Clock::now();
        releaseNow();
        lock.lock();
    }
}

}  // namespace mavlet::platform
