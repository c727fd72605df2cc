/*
 * Walks UTF-8 one code point at a time through ICU and maps each to a single code point.
 * Comparison folds both texts in step without building strings; the other two functions append the
 * mapped code points to a new one. As no mapping expands, "ß" does not equal "ss".
 */
#include "platform/text_fold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace mavlet::platform {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Reads the code point at i and advances i past it.
UChar32 nextCodePoint(std::string_view s, int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    // ICU reports an ill-formed sequence as a negative value, having already moved i on, so the
    // callers' loops still end.
    return c < 0 ? kReplacement : c;
}

void appendUtf8(std::string& out, UChar32 c) {
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
    if (error) return;
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

}  // namespace

bool foldEqual(std::string_view a, std::string_view b) {
    int32_t i = 0, j = 0;
    const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
    while (i < na && j < nb) {
        UChar32 ca = u_foldCase(nextCodePoint(a, i), U_FOLD_CASE_DEFAULT);
        UChar32 cb = u_foldCase(nextCodePoint(b, j), U_FOLD_CASE_DEFAULT);
        if (ca != cb) return false;
    }
    // Both texts must be used up, or a mere prefix would count as equal.
    return i == na && j == nb;
}

// Not a substitute for foldCase when comparing: a final "ς" stays as it is here, but folds to "σ"
// there.
std::string lowerUnicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    while (i < static_cast<int32_t>(s.size())) appendUtf8(out, u_tolower(nextCodePoint(s, i)));
    return out;
}

std::string foldCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    while (i < static_cast<int32_t>(s.size())) appendUtf8(out, u_foldCase(nextCodePoint(s, i), U_FOLD_CASE_DEFAULT));
    return out;
}

}  // namespace mavlet::platform
