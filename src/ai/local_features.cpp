// Built with -ffp-contract=off: a fused multiply-add would change the bits.
#include "ai/local_features.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <unicode/uchar.h>

#include "ai/embedding.h"
#include "platform/utf8.h"

namespace mavlet::ai {
namespace {

// Returned together with a length of 0 for invalid input. A genuine U+FFFD in the text decodes
// with length 3, so the length, not the value, tells the two apart.
constexpr char32_t kReplacement = 0xFFFD;

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence at s[i]; its length in `len`, 0 when invalid.
char32_t decodeOne(std::string_view s, size_t i, size_t& len) {
    // Does no bounds check: i must lie inside the text, and bytes after the first may be read only
    // once the length check below has passed.
    const auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    const uint8_t b0 = at(0);
    len = 0;
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms; they fall through
    // to the replacement.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return kReplacement;
    }
    if (i + need > s.size()) return kReplacement;
    if (at(1) < lo || at(1) > hi) return kReplacement;
    for (size_t k = 1; k < need; ++k) {
        if (!continuation(at(k))) return kReplacement;
        // Each further byte adds six bits. For C3 A9 the lead gives 3, then 3 * 64 + 0x29 = 0xE9,
        // which is "é".
        cp = (cp << 6) | (at(k) & 0x3F);
    }
    // Set only after the whole sequence has passed, so the early returns above leave 0.
    len = need;
    return cp;
}

// Maps a value to an index from 0 to dim - 1. The C++ remainder takes the sign of the dividend, so
// with dim 512 the value -1 gives -1 and is moved to 511. dim must be above zero.
size_t slot(int64_t value, int dim) {
    int64_t r = value % dim;
    if (r < 0) r += dim;
    return static_cast<size_t>(r);
}

}  // namespace

std::vector<char32_t> DecodeCodePoints(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len;
        char32_t c = decodeOne(text, i, len);
        out.push_back(c);
        // After invalid input only one byte is skipped, so decoding resumes at the next one. E2 82
        // 41 gives two U+FFFD and then "A".
        i += len == 0 ? 1 : len;
    }
    return out;
}

std::u32string LowerCodePoints(std::string_view text) {
    std::u32string out;
    // u_tolower maps one code point to one, so the number of code points stays the same.
    for (char32_t c : DecodeCodePoints(text)) out += static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return out;
}

std::string LowerText(std::string_view text) {
    std::string out;
    for (char32_t c : LowerCodePoints(text)) platform::AppendUTF8(out, c);
    return out;
}

// Fills the vector from the front: up to 64 * 3 = 192 colour means, then edges until it is full or
// the picture ends. Unused places stay zero. The order in which values are written is part of the
// stored format.
std::vector<float> LocalImageFeatures(const image::Image& img) {
    constexpr size_t d = kCLIPDim;
    std::vector<float> vec(d, 0.0f);
    const int w = img.width, h = img.height;
    if (w <= 0 || h <= 0) return vec;
    const auto px = [&](int x, int y) { return img.row(y) + static_cast<size_t>(x) * 3; };

    size_t written = 0;
    const double cellW = w * 0.125, cellH = h * 0.125;
    for (int gy = 0; gy < 8 && written < d; ++gy) {
        for (int gx = 0; gx < 8 && written < d; ++gx) {
            // Truncated bounds let neighbouring cells meet without gap or overlap: at width 100 a
            // cell is 12.5 wide, so the first covers 0 to 11 and the second 12 to 24. Below 8
            // pixels some cells are empty.
            const int x0 = static_cast<int>(gx * cellW), x1 = static_cast<int>((gx + 1) * cellW);
            const int y0 = static_cast<int>(gy * cellH), y1 = static_cast<int>((gy + 1) * cellH);
            double sum[3] = {0, 0, 0};
            int64_t count = 0;
            // Every second pixel in both directions is sampled, starting at the corner of the
            // cell.
            for (int y = y0; y < y1 && y < h; y += 2) {
                for (int x = x0; x < x1 && x < w; x += 2) {
                    const uint8_t* p = px(x, y);
                    for (int c = 0; c < 3; ++c) sum[c] += p[c];
                    ++count;
                }
            }
            if (count == 0) continue;  // an empty cell writes nothing
            for (int c = 0; c < 3 && written < d; ++c) {
                vec[written++] = static_cast<float>(sum[c] / static_cast<double>(count) / 255.0);
            }
        }
    }

    // Stopping one short of the border keeps the right and lower neighbour inside the picture.
    // With 320 places left, a picture 1281 pixels wide fills them from its first sampled row.
    for (int y = 1; y < h - 1 && written < d; y += 4) {
        for (int x = 1; x < w - 1 && written < d; x += 4) {
            const uint8_t* p = px(x, y);
            const uint8_t* right = px(x + 1, y);
            const uint8_t* below = px(x, y + 1);
            int64_t gxSum = 0, gySum = 0;
            for (int c = 0; c < 3; ++c) {
                gxSum += std::abs(int{p[c]} - int{right[c]});
                gySum += std::abs(int{p[c]} - int{below[c]});
            }
            // 765 is 3 * 255, the largest sum over the three channels, so a value is at most the
            // square root of 2 before normalising.
            vec[written++] = static_cast<float>(std::sqrt(static_cast<double>(gxSum * gxSum + gySum * gySum)) / 765.0);
        }
    }
    Normalize(vec);
    return vec;
}

// Hashes single characters, pairs and triples into slots with weights 1, 0.5 and 0.25; collisions
// simply add up. For "ab" slots 97 and 98 get 1 each, and the pair gives 31 * 97 + 98 = 3105,
// which is slot 33 of 512.
std::vector<float> LocalTextFeatures(std::string_view text) {
    constexpr int d = kCLIPDim;
    std::vector<float> vec(d, 0.0f);
    const std::vector<char32_t> cps = DecodeCodePoints(text);
    const size_t n = cps.size();
    for (size_t i = 0; i < n; ++i) {
        const int64_t c0 = cps[i];
        vec[slot(c0, d)] += 1.0f;
        if (i + 1 < n) vec[slot(31 * c0 + int64_t{cps[i + 1]}, d)] += 0.5f;
        if (i + 2 < n) vec[slot(961 * c0 + 31 * int64_t{cps[i + 1]} + int64_t{cps[i + 2]}, d)] += 0.25f;
    }
    Normalize(vec);
    return vec;
}

// Folds case first, so "Dog" and "dog" give the same vector, and uses pairs but no triples. With
// dim 100, "ab" adds 1 to slots 97 and 98 and 0.7 to slot 87, from 37 * 97 + 98 = 3687. dim must
// be above zero.
std::vector<float> LocalSentenceFeatures(std::string_view text, int dim) {
    std::vector<float> vec(static_cast<size_t>(dim), 0.0f);
    const std::u32string cps = LowerCodePoints(text);
    const size_t n = cps.size();
    for (size_t i = 0; i < n; ++i) {
        const int64_t c0 = cps[i];
        vec[slot(c0, dim)] += 1.0f;
        if (i + 1 < n) vec[slot(37 * c0 + int64_t{cps[i + 1]}, dim)] += 0.7f;
    }
    Normalize(vec);
    return vec;
}

}  // namespace mavlet::ai
