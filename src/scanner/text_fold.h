// The scanner's comparisons of texts from the database (tag rules and media
// names) use the platform's Unicode case handling.
#pragma once

#include "platform/text_fold.h"

namespace mavlet::scanner {

using platform::foldEqual;
using platform::lowerUnicode;

}  // namespace mavlet::scanner
