#include "ollama/answer.h"

#include <sstream>

namespace mavlet::ollama {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence starting at text[i], or 0.
size_t sequenceLength(std::string_view text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;   // no overlong forms
        if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;   // no overlong forms
        if (c == 0xF4) hi = 0x8F;   // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (!isContinuation(at(i + k))) return 0;
    }
    return len;
}

}  // namespace

std::string ValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t len = sequenceLength(text, i);
        if (len == 0) {
            out.append(kReplacement);
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string CutUTF8Bytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    size_t end = maxBytes;
    while (end > 0 && isContinuation(static_cast<unsigned char>(text[end]))) --end;
    return std::string(text.substr(0, end));
}

nlohmann::json ParseAnswerJSON(std::string_view answer) {
    const std::string text = ValidUTF8(answer);
    auto whole = nlohmann::json::parse(text, nullptr, false);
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
