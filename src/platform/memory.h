// The process's heap: glibc's malloc keeps an arena per thread that needs
// one (up to eight per processor), and one thread per connection makes many.
// Their number is left to glibc: bounding it to a few cut the pages served
// under 200 clients to a third. What a burst of clients leaves in them is
// handed back once the burst is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mavlet::platform {

// Fixes the heap's two thresholds, unless the environment set them
// (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_, MALLOC_TOP_PAD_ or
// GLIBC_TUNABLES): a block of 4 MiB or more is mapped on its own and
// unmapped when freed, and an arena keeps at most 8 MiB free at its end
// under load. glibc's own thresholds grow with the largest block freed, and
// so the release could not know them. Call once at start, before
// threads.
void FixHeapThresholds();

// Hands the heap's free pages back to the system on a thread of its own.
// Request() tells it that memory may lie free (a connection closed, and the
// thread that served it ended); the release follows once no request came for
// `settle` (the burst of clients is over, whether or not a connection stays
// open, such as an open page's), and at most once per `minGap`: requests
// meanwhile are covered by that one release, and while they keep coming
// (connections closing one after the other under load) it waits rather than
// cost the load its time. malloc_trim gives back the free pages inside every
// arena but the free space at the end of the main one only; with the
// thresholds fixed, the end of every other arena goes back too (the arena of
// each thread that served a connection kept it for good). Stopped and joined
// when destroyed.
class MemoryReleaser {
public:
    explicit MemoryReleaser(std::chrono::milliseconds minGap = std::chrono::seconds(5),
                            std::chrono::milliseconds settle = std::chrono::seconds(2));
    MemoryReleaser(const MemoryReleaser&) = delete;
    MemoryReleaser& operator=(const MemoryReleaser&) = delete;

    void Request();

private:
    void run(std::stop_token stop);

    std::chrono::milliseconds gap_;
    std::chrono::milliseconds settle_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    bool wanted_ = false;
    std::chrono::steady_clock::time_point lastRequest_;
    std::jthread thread_;  // last: starts once the rest is in place
};

}  // namespace mavlet::platform
