// Waiting on what a test observes (a row, a log line, a file, a process
// state) with a deadline, never for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace mavlet::test {

// Checks `condition` every few milliseconds (at most `longestPause` apart)
// until it holds or `deadline` has passed; true when it held. The deadline is
// generous because the tests share a few cores; the common case returns as
// soon as the condition holds.
[[nodiscard]] bool waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds deadline = std::chrono::seconds(20),
                             std::chrono::milliseconds longestPause = std::chrono::milliseconds(20));

// Whether a child of this process runs with `needle` in its command line.
bool childRuns(const std::string& needle);

}  // namespace mavlet::test
