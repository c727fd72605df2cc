// Process resource limits.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace mavlet::platform {

// Raises the soft limit of open files to the hard one (every connection,
// database handle and child pipe takes a descriptor, and the usual soft
// limit of 1024 is easily used up); returns the soft limit now in force.
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace mavlet::platform
