// One strict UTF-8 decoder for every component that checks or repairs text
// from files and peers: overlong forms, surrogates and values past U+10FFFF
// are no valid sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mavlet::platform {

inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";  // U+FFFD

// The code point of the sequence at some position and its byte length.
struct UTF8Char {
    char32_t codePoint = 0;
    size_t length = 0;  // 0: no valid sequence starts there
};

// Decodes the sequence starting at text[pos] (pos < text.size()).
UTF8Char DecodeUTF8At(std::string_view text, size_t pos);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace mavlet::platform
