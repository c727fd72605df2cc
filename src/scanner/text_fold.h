// Unicode-aware comparisons of UTF-8 texts from the database (tag rules and
// media names), so that "MÄRZ" and "märz" compare equal.
#pragma once

#include <string>
#include <string_view>

namespace mavlet::scanner {

// Equal under simple Unicode case folding; invalid bytes compare as U+FFFD.
bool foldEqual(std::string_view a, std::string_view b);

// Lower-cases every code point; invalid bytes become U+FFFD.
std::string lowerUnicode(std::string_view s);

}  // namespace mavlet::scanner
