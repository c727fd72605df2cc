/*
 * Cleans, shortens and reads model text, giving a discarded JSON value instead of an exception
 * when no JSON can be read from it.
 */
#include "ollama/answer.h"

#include <sstream>

#include "platform/utf8.h"

namespace mavlet::ollama {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string ValidUTF8(std::string_view text) { return platform::ToValidUTF8(text); }

std::string CutUTF8Bytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // text[end] is the first byte dropped. While it continues a character the cut moves back:
    // "aé", 3 bytes long, cut at 2 gives "a".
    size_t end = maxBytes;
    while (end > 0 && isContinuation(static_cast<unsigned char>(text[end]))) --end;
    return std::string(text.substr(0, end));
}

nlohmann::json ParseAnswerJSON(std::string_view answer) {
    const std::string text = ValidUTF8(answer);
    auto whole = nlohmann::json::parse(text, nullptr, false);
    // An array falls through to the search for a brace: [{"a":1}] gives its inner object.
    if (whole.is_object()) return whole;
    const size_t brace = text.find('{');
    if (brace == std::string::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    // The stream reader takes one value and leaves the rest unread.
    std::istringstream in(text.substr(brace));
    nlohmann::json first;
    try {
        in >> first;
    } catch (const nlohmann::json::exception&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return first;
}

}  // namespace mavlet::ollama
