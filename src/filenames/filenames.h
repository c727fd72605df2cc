// What file names tell: names made safe for a folder, an age and country
// flags found in a name, and the words of a name. Used by the batch rename, the filename parsing and
// the batch filename analysis.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mavlet::filenames {

// Each of / \ : * ? " < > | becomes "_"; then the text is cut to its first
// 100 characters (code points).
std::string sanitizeFilename(std::string_view text);

// The age in a name ("25yo", "25 years old", "25 J", "25 Jahre", ...): the
// digits of the leftmost match as written when they read 1 to 99, else "".
std::string extractAgeFromFilename(std::string_view name);

// The distinct flags of the country keywords among the name's words (split
// at blank ( ) - . [ ] _), in order of first appearance.
std::vector<std::string> extractCountryFromFilename(std::string_view name);

// Whether the text holds NUL or another control character (below 0x20, or
// DEL): such a name would be cut at the NUL by the system calls or break the
// lines of the mapping CSV and of headers, so no file is given one.
bool hasControlCharacter(std::string_view name);
// The refusal of such a name, per item in batch replies, 400 otherwise.
inline constexpr const char* kControlCharacterError = "file name holds a control character";

// The pieces of `text` between the bytes listed in `separators` ("-._ "
// splits at each of the four); empty pieces are dropped.
std::vector<std::string> splitAt(std::string_view text, std::string_view separators);

// The folder part of a path with its trailing "/"; "" for a bare name.
std::string folderOf(const std::string& path);
// From the last "." of the file name to the end, case kept; "" without one.
std::string extensionOf(const std::string& path);

// The number of keywords and of distinct flags of the country table.
size_t countryKeywordCount();
size_t countryFlagCount();

}  // namespace mavlet::filenames
