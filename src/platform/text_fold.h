// Unicode-aware case handling of UTF-8 texts (tag rules, media names, the
// fuzzy search), so that "MÄRZ" and "märz" compare equal.
#pragma once

#include <string>
#include <string_view>

namespace mavlet::platform {

// Equal under simple Unicode case folding; invalid bytes compare as U+FFFD.
bool foldEqual(std::string_view a, std::string_view b);

// Lower-cases every code point; invalid bytes become U+FFFD.
std::string lowerUnicode(std::string_view s);

// Simple case folding of every code point; invalid bytes become U+FFFD. Two
// texts are foldEqual exactly when their folded forms are equal.
std::string foldCase(std::string_view s);

}  // namespace mavlet::platform
