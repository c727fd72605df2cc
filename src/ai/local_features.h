// The deterministic fallback vectors used while the inference server does not
// answer: colour grid and edges of a picture, hashed characters of a text.
// The arithmetic is pinned (single-precision additions, double sums), so a
// vector stored on one build compares equal with one made on another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"

namespace mavlet::ai {

// Code points of a UTF-8 text; every byte that is not part of a valid
// sequence (stray, truncated, overlong, surrogate, beyond U+10FFFF) becomes
// one U+FFFD of its own.
std::vector<char32_t> DecodeCodePoints(std::string_view text);

// Simple Unicode lower-casing of every code point, invalid bytes as U+FFFD.
std::u32string LowerCodePoints(std::string_view text);
// The same as UTF-8 text.
std::string LowerText(std::string_view text);

// 512 values: the mean colour of each cell of an 8x8 grid, then edge
// strengths from the top rows down; normalised. Zeros for an empty picture.
std::vector<float> LocalImageFeatures(const image::Image& img);

// 512 values from the characters, pairs and triples of the text (no case
// folding); normalised. Zeros for the empty text.
std::vector<float> LocalTextFeatures(std::string_view text);

// `dim` values from the lower-cased characters and pairs of the text;
// normalised. Zeros for the empty text.
std::vector<float> LocalSentenceFeatures(std::string_view text, int dim);

}  // namespace mavlet::ai
