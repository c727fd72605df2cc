// The media items a batch run queues one job for each.
#pragma once

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::ai {

// Live items without any tag suggestion from the Ollama tagger, in id order.
Result<std::vector<int64_t>> MediaWithoutOllamaTags(db::Database& database);

// Every live item, in id order.
Result<std::vector<int64_t>> LiveMediaInIDOrder(db::Database& database);

}  // namespace mavlet::ai
