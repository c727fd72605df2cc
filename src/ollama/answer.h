// Reading what a vision model answers. The model is a peer, not trusted: its
// text may wrap the asked JSON in prose or code fences, hold invalid UTF-8,
// or be no JSON at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mavlet::ollama {

// The text with every byte that starts no valid UTF-8 sequence (stray,
// truncated, overlong, surrogate, beyond U+10FFFF) replaced by U+FFFD.
std::string ValidUTF8(std::string_view text);

// The longest start of a valid UTF-8 text that holds at most maxBytes bytes
// and ends on a code point boundary.
std::string CutUTF8Bytes(std::string_view text, size_t maxBytes);

// The JSON of an answer: the whole text when it is one JSON object, else the
// one value that begins at the first "{" (whatever follows it is ignored);
// a discarded value when neither reads. Invalid UTF-8 is replaced first.
nlohmann::json ParseAnswerJSON(std::string_view answer);

}  // namespace mavlet::ollama
