// UTF-8 text as Unicode code points, the way the PDF writer reads its input.
#pragma once

#include <string>
#include <string_view>

namespace mavlet::pdfa {

// Code points of UTF-8 text; each byte that starts no valid sequence
// (overlong forms, surrogates, values past U+10FFFF included) is U+FFFD.
std::u32string DecodeUTF8(std::string_view text);

// UTF-16 big-endian bytes of code points (pairs above U+FFFF).
std::string EncodeUTF16BE(std::u32string_view codePoints);

}  // namespace mavlet::pdfa
