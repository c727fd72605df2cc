// Small text helpers shared by every component.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace mavlet {

// printf-style formatting into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list args);

// Go-style %q quoting: double quotes with backslash escapes.
std::string quoteText(std::string_view s);

std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> splitString(std::string_view s, char sep);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Lower-case hex of a byte string.
std::string hexEncode(std::string_view bytes);

// Description of an errno value, as strerror gives it.
std::string errnoText(int err);

}  // namespace mavlet
