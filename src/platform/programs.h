// Programs found on the search path once, at start, and then executed by
// their absolute paths: a start by the bare name no longer walks the search
// path (one failed exec per folder before the right one).
#pragma once

#include <string>
#include <vector>

namespace mavlet::platform {

// Looks each program up on the search path and keeps the absolute path found;
// a program not found stays unresolved (looked up at each start as before).
// Safe from any thread.
void ResolvePrograms(const std::vector<std::string>& names);

// The absolute path ResolvePrograms kept for `name`, else `name` unchanged.
// ChildProcess::Start executes argv[0] through this.
std::string ResolvedProgram(const std::string& name);

}  // namespace mavlet::platform
