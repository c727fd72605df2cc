// A bounded pool for batches of independent work (probes, rewrites,
// thumbnails): at most a fixed number of items run at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace mavlet::platform {

// Workers for heavy batch work: the configured number when it is at least 1,
// else the processor count (at least 1).
inline int BatchWorkers(int64_t configured) {
    if (configured >= 1) return static_cast<int>(std::min<int64_t>(configured, 256));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Calls work(i) for every i in [0, count) on up to `workers` threads and
// returns when all calls have returned. Items are taken in index order.
// work must not throw; an exception that does escape ends only its item.
inline void ParallelFor(size_t count, int workers, const std::function<void(size_t)>& work) {
    if (count == 0) return;
    const size_t threads = std::min(count, static_cast<size_t>(std::max(workers, 1)));
    std::atomic<size_t> next{0};
    auto drain = [&] {
        for (size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
            }
        }
    };
    if (threads == 1) {
        drain();
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(drain);
    drain();
    for (auto& th : pool) th.join();
}

}  // namespace mavlet::platform
