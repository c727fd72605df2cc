/*
 * Measures how alike two texts are by edit distance, and hashes files with SHA-256. The similarity
 * path lower-cases both texts, fills a full distance table and scales the result by the longer
 * length. The other path turns a length into the largest distance that still meets the name
 * threshold, a value that fits as the bound of the banded distance, which gives up early. Lengths
 * and distances count bytes, not characters.
 */
#include <algorithm>
#include <numeric>

#include "duplicates/duplicates.h"
#include "duplicates/internal.h"
#include "platform/hash.h"
#include "platform/text_fold.h"

namespace mavlet::duplicates {

std::string fileHash(const std::string& path) {
    auto digest = platform::SHA256File(path);
    // A file that cannot be hashed gives an empty string, so two such files compare equal unless
    // the caller tests for empty.
    return digest ? *digest : std::string();
}

int64_t levenshtein(std::string_view a, std::string_view b) {
    const size_t cols = b.size() + 1;
    // Cell (i, j) holds the distance between the first i bytes of a and the first j of b.
    std::vector<int64_t> table((a.size() + 1) * cols);
    for (size_t j = 0; j < cols; ++j) table[j] = static_cast<int64_t>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        table[i * cols] = static_cast<int64_t>(i);
        for (size_t j = 1; j < cols; ++j) {
            const int64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            table[i * cols + j] = std::min(
                {table[(i - 1) * cols + j] + 1, table[i * cols + j - 1] + 1, table[(i - 1) * cols + j - 1] + cost});
        }
    }
    return table.back();
}

double similarityAtDistance(size_t longer, int64_t distance) {
    // Also keeps two empty texts from dividing 0 by 0.
    if (distance == 0) return 1.0;
    return 1.0 - static_cast<double>(distance) / static_cast<double>(longer);
}

double stringSimilarity(std::string_view a, std::string_view b) {
    const std::string la = platform::lowerUnicode(a), lb = platform::lowerUnicode(b);
    if (la == lb) return 1.0;
    return similarityAtDistance(std::max(la.size(), lb.size()), levenshtein(la, lb));
}

int64_t maxNameDistance(size_t longer) {
    // The largest d with 1 - d/L >= 0.9 as the level test computes it in
    // double, so the filter and the test agree at every boundary.
    if (longer == 0) return 0;
    // Starts above a tenth and steps down: for 25 bytes 4 gives 0.84, 3 gives 0.88 and 2 gives
    // 0.92, so 2.
    auto d = static_cast<int64_t>(longer / 10) + 2;
    while (d > 0 && 1.0 - static_cast<double>(d) / static_cast<double>(longer) < kNameThreshold) --d;
    return d;
}

int64_t bandedLevenshtein(std::string_view a, std::string_view b, int64_t bound) {
    if (a.size() > b.size()) std::swap(a, b);
    const auto n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
    const int64_t over = bound + 1;
    // The length difference alone needs that many insertions. Past this test, cell m of the last
    // row lies inside the band.
    if (m - n > bound) return over;
    // Row i holds the cells j in [i - bound, i + bound]; the cell just
    // outside each end reads as over the bound.
    std::vector<int64_t> prev(static_cast<size_t>(m + 2), over), cur(static_cast<size_t>(m + 2), over);
    for (int64_t j = 0; j <= std::min(m, bound); ++j) prev[static_cast<size_t>(j)] = j;
    for (int64_t i = 1; i <= n; ++i) {
        const int64_t lo = std::max<int64_t>(0, i - bound), hi = std::min(m, i + bound);
        if (lo > 0) cur[static_cast<size_t>(lo - 1)] = over;
        int64_t rowMin = over;
        for (int64_t j = lo; j <= hi; ++j) {
            int64_t v = i;
            if (j > 0) {
                const int64_t cost = a[static_cast<size_t>(i - 1)] == b[static_cast<size_t>(j - 1)] ? 0 : 1;
                v = std::min({prev[static_cast<size_t>(j)] + 1, cur[static_cast<size_t>(j - 1)] + 1,
                              prev[static_cast<size_t>(j - 1)] + cost});
            }
            v = std::min(v, over);
            cur[static_cast<size_t>(j)] = v;
            rowMin = std::min(rowMin, v);
        }
        // The next row's band reaches one cell further right and would otherwise read a value left
        // from two rows before. hi + 1 can be m + 1, hence the m + 2 cells.
        cur[static_cast<size_t>(hi + 1)] = over;
        // No later cell can fall below the smallest of this row, so the result is settled.
        if (rowMin > bound) return over;
        std::swap(prev, cur);
    }
    return prev[static_cast<size_t>(m)];
}

}  // namespace mavlet::duplicates
