// The 64-bit perceptual hash of a picture (DCT hash over a 32x32 grey image)
// and the distance between two hashes. The duplicate detection compares the
// stored hashes of thumbnails by Hamming distance.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "image/image.h"

namespace mavlet::thumbnailer {

// The hash of an image file, its 64 bits read as a signed integer. ".jpg" and
// ".jpeg" decode as JPEG only, ".png" as PNG only, anything else tries JPEG,
// then PNG.
Result<int64_t> ComputePHash(const std::string& path);

// The hash of a decoded picture.
int64_t PHashOf(const image::Image& img);

// Number of bit positions in which a and b differ (0..64).
int HammingDistance(int64_t a, int64_t b);

using Gray32 = std::array<double, 32 * 32>;  // row-major, y * 32 + x

// 0.299 R + 0.587 G + 0.114 B of the pixel at (x, y).
double luminance(const image::Image& img, int x, int y);
// Bilinear 32x32 grey sample of the whole picture.
Gray32 resizeToGray32(const image::Image& img);
// Orthonormal 2-D DCT-II: every row first, then every column of the result.
Gray32 dct2D(const Gray32& in);
// Median (mean of the middle two for an even count, 0 for none).
double medianOf(std::vector<double> values);

}  // namespace mavlet::thumbnailer
