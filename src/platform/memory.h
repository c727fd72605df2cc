// The process's heap: glibc's malloc keeps an arena per thread that needs
// one (up to eight per processor), and one thread per connection makes many;
// a burst of clients leaves them holding freed memory for good unless it is
// handed back. Their number is left to glibc: bounding it to a few cut the
// pages served under 200 clients to a third.
#pragma once

#include <chrono>

namespace mavlet::platform {

// Hands the heap's free pages back to the system, at most once per
// `minGap` (a call within it does nothing): meant for moments when the
// load ended, such as the last connection closing.
void ReleaseFreeMemory(std::chrono::milliseconds minGap = std::chrono::seconds(5));

}  // namespace mavlet::platform
