// The spread of brightness in a decoded picture, for tests that compare how
// light or dark derived pictures come out.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "image/image.h"

namespace mavlet::test {

// The 1st and the 99th percentile of the luma (0.299 R + 0.587 G + 0.114 B)
// in the window of `width` x `height` pixels at the top left (the whole
// picture when larger).
inline std::pair<double, double> lumaRange(const image::Image& img, int width = 1 << 30, int height = 1 << 30) {
    std::vector<double> luma;
    for (int y = 0; y < std::min(height, img.height); ++y) {
        const uint8_t* p = img.row(y);
        for (int x = 0; x < std::min(width, img.width); ++x, p += 3) {
            luma.push_back(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
        }
    }
    if (luma.empty()) return {0, 0};
    std::sort(luma.begin(), luma.end());
    return {luma[luma.size() / 100], luma[luma.size() * 99 / 100]};
}

}  // namespace mavlet::test
