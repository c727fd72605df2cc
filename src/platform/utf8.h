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

// Whether every byte belongs to a valid sequence.
bool IsValidUTF8(std::string_view text);

// The text of a file written in an unknown encoding, as UTF-8: UTF-16 (LE or
// BE) is read by its byte order mark; a leading UTF-8 byte order mark goes;
// valid UTF-8 stays as it is, and so does UTF-8 with a few damaged bytes
// (fewer than its valid multi-byte sequences), each of them U+FFFD; anything
// else is read as Windows-1252 (Latin-1 with printable characters in place
// of most of the controls 0x80-0x9F), as most older text files are written.
std::string TextFileAsUTF8(std::string_view bytes);

}  // namespace mavlet::platform
