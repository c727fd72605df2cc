// The process's heap: glibc's malloc keeps an arena per thread that needs
// one (up to eight per processor), and one thread per connection makes many.
// Their number is left to glibc: bounding it to a few cut the pages served
// under 200 clients to a third. What a burst of clients leaves in them is
// handed back once the load ended.
#pragma once

#include <chrono>

namespace mavlet::platform {

// Fixes the heap's two thresholds, unless the environment set them
// (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_, MALLOC_TOP_PAD_ or
// GLIBC_TUNABLES): a block of 4 MiB or more is mapped on its own and
// unmapped when freed, and an arena keeps at most 8 MiB free at its end
// under load. glibc's own thresholds grow with the largest block freed, and
// so ReleaseFreeMemory could not know them. Call once at start, before
// threads.
void FixHeapThresholds();

// Hands the heap's free pages back to the system, at most once per
// `minGap`: a call within it waits on its thread for the gap's end, and
// calls meanwhile are covered by that one. Meant for moments when the load
// ended, such as the last connection closing. malloc_trim gives back
// the free pages inside every arena but the free space at the end of the
// main one only; with the thresholds fixed, the end of every other arena
// goes back too (the arena of each thread that served a connection kept
// it for good).
void ReleaseFreeMemory(std::chrono::milliseconds minGap = std::chrono::seconds(5));

}  // namespace mavlet::platform
