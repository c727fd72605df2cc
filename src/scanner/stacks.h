// Stack detection: media that belong together (the same base name, or bursts
// of at least three shots taken within three seconds of each other) are
// grouped into stacks. Reports to the process log only.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::scanner {

// Groups the live media without a stack; returns the number of stacks
// created. The error is set only when the media cannot be read at all.
// Runs of this function in one process take turns, so no item is stacked
// twice.
Result<int64_t> DetectStacks(db::Database& db);

}  // namespace mavlet::scanner
