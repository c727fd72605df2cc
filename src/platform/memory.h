// The process's heap: glibc's malloc keeps an arena per thread that needs
// one, and one thread per connection makes many; a burst of clients leaves
// them holding freed memory for good unless it is handed back.
#pragma once

#include <chrono>

namespace mavlet::platform {

// Bounds the malloc arenas to a few for the whole process, unless the
// environment chose a number (MALLOC_ARENA_MAX or a glibc.malloc.arena_max
// tunable). Call once at start, before other threads run.
void BoundMallocArenas();

// Hands the heap's free pages back to the system, at most once per
// `minGap` (a call within it does nothing): meant for moments when the
// load ended, such as the last connection closing.
void ReleaseFreeMemory(std::chrono::milliseconds minGap = std::chrono::seconds(5));

}  // namespace mavlet::platform
