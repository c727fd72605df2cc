// The lower-case words of the program's own texts (its log and error
// texts), collected from its sources when it is built, in sorted order.
#pragma once

#include <span>
#include <string_view>

namespace mavlet::diagnostics {

std::span<const std::string_view> OwnWords();

}  // namespace mavlet::diagnostics
