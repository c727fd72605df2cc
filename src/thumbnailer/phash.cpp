/*
 * Reduces a picture to a 32x32 grid of luminance, transforms the grid with a 2-D cosine transform
 * and records which of the 64 lowest-frequency coefficients lie above a median. ComputePHash reads
 * and decodes the file and hands the picture to PHashOf, which runs resizeToGray32, dct2D and
 * medianOf in that order. The functions share no state but the cosine table, which is filled on
 * first use. Failures come from reading or decoding; the arithmetic after that reports none.
 */
#include "thumbnailer/phash.h"

#include <bit>
#include <cmath>

#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/text.h"

// Stored hashes are compared across runs and machines, so the arithmetic below
// keeps one fixed evaluation order (and this file is built without
// floating-point contraction): the same picture always gives the same bits.

namespace mavlet::thumbnailer {

namespace {

// Must agree with the 32 * 32 elements of Gray32, which the loops below index without a check.
constexpr int kSize = 32;
// Squared, this gives the 64 coefficients that fill the 64 bits of the hash.
constexpr int kBlock = 8;
constexpr double kInvSqrt2 = 0.7071067811865476;

// cos(pi * k * (i + 0.5) / 32), computed at run time by the C library so that
// it never depends on how the compiler would fold it.
const std::array<double, kSize * kSize>& cosTable() {
    // A function-local static is initialised once even when several threads hash at the same time,
    // and is read-only afterwards.
    static const std::array<double, kSize* kSize> table = [] {
        // Reading the divisor through a volatile hides its value from the compiler, so the cosines
        // cannot be folded at build time.
        volatile double n = kSize;
        std::array<double, kSize * kSize> t{};
        for (int k = 0; k < kSize; ++k) {
            for (int i = 0; i < kSize; ++i) t[k * kSize + i] = std::cos(M_PI * k * (i + 0.5) / n);
        }
        return t;
    }();
    return table;
}

// One 32-point DCT-II: in[i * stride], out[k * stride].
void dct1D(const double* in, double* out, int stride) {
    const auto& cosines = cosTable();
    for (int k = 0; k < kSize; ++k) {
        double sum = 0;
        for (int i = 0; i < kSize; ++i) sum += in[i * stride] * cosines[k * kSize + i];
        // 0.25 is sqrt(2/32), and the first coefficient takes another 1/sqrt(2), which makes the
        // transform orthonormal. A row of 32 values of 100 sums to 3200 and gives out[0] = 0.7071
        // * 0.25 * 3200, about 565.7.
        double scale = k == 0 ? kInvSqrt2 : 1.0;
        out[k * stride] = scale * 0.25 * sum;
    }
}

Result<image::Image> decodeByExtension(const std::string& path, const std::string& bytes) {
    std::string ext = pathutil::ExtensionOf(path);
    if (ext == ".jpg" || ext == ".jpeg") return image::DecodeJPEG(bytes);
    if (ext == ".png") return image::DecodePNG(bytes);
    // When both decoders refuse the bytes, the caller sees the PNG error; the JPEG one is dropped.
    auto jpeg = image::DecodeJPEG(bytes);
    if (jpeg) return jpeg;
    return image::DecodePNG(bytes);
}

}  // namespace

double luminance(const image::Image& img, int x, int y) {
    // Pixels are three bytes each. Neither coordinate is checked, so callers clamp them first.
    const uint8_t* p = img.row(y) + static_cast<size_t>(x) * 3;
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

Gray32 resizeToGray32(const image::Image& img) {
    Gray32 out{};
    const int w = img.width;
    const int h = img.height;
    for (int y = 0; y < kSize; ++y) {
        // Maps the centre of an output cell to source coordinates. With h = 64, row 0 lands at
        // 0.5, halfway between source rows 0 and 1.
        double sy = (y + 0.5) * h / kSize - 0.5;
        int y0 = static_cast<int>(std::floor(sy));
        double fy = sy - y0;
        // The lower neighbour is taken before y0 is raised to 0. With h = 16, row 0 lands at
        // -0.25, so y0 is -1 and y1 is 0, and both end on the edge row; in the other order y1
        // would be row 1. The clamp to h - 1 presumes at least one row, and the columns below
        // follow the same rule.
        int y1 = std::min(y0 + 1, h - 1);
        y0 = std::max(y0, 0);
        for (int x = 0; x < kSize; ++x) {
            double sx = (x + 0.5) * w / kSize - 0.5;
            int x0 = static_cast<int>(std::floor(sx));
            double fx = sx - x0;
            int x1 = std::min(x0 + 1, w - 1);
            x0 = std::max(x0, 0);
            out[y * kSize + x] = luminance(img, x0, y0) * (1 - fx) * (1 - fy) + luminance(img, x1, y0) * fx * (1 - fy) +
                                 luminance(img, x0, y1) * (1 - fx) * fy + luminance(img, x1, y1) * fx * fy;
        }
    }
    return out;
}

Gray32 dct2D(const Gray32& in) {
    Gray32 rows{};
    // Input and output must be different arrays, since dct1D reads its whole input again for each
    // coefficient it writes.
    for (int y = 0; y < kSize; ++y) dct1D(in.data() + y * kSize, rows.data() + y * kSize, 1);
    Gray32 out{};
    for (int x = 0; x < kSize; ++x) dct1D(rows.data() + x, out.data() + x, kSize);
    return out;
}

// Sorts its own copy by insertion, so the caller's order is kept. {5, 1, 3} gives 3, and {1, 2, 3,
// 10} gives 2.5.
double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    for (size_t i = 1; i < values.size(); ++i) {
        double v = values[i];
        size_t j = i;
        for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
        values[j] = v;
    }
    size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) return values[mid];
    return (values[mid - 1] + values[mid]) / 2;
}

int64_t PHashOf(const image::Image& img) {
    Gray32 freq = dct2D(resizeToGray32(img));
    std::array<double, kBlock * kBlock> c{};
    for (int v = 0; v < kBlock; ++v) {
        for (int u = 0; u < kBlock; ++u) c[v * kBlock + u] = freq[v * kSize + u];
    }
    // The first coefficient follows the overall brightness and would skew the median, so it is
    // left out. That leaves 63 values, an odd count, so the median is itself one of them.
    double median = medianOf(std::vector<double>(c.begin() + 1, c.end()));
    uint64_t bits = 0;
    for (int j = 0; j < kBlock * kBlock; ++j) {
        // The comparison is strict, so a coefficient equal to the median gives 0. c[0] goes to bit
        // 63, the sign bit, and c[63] to bit 0. Changing this order would make stored hashes
        // incomparable with new ones.
        if (c[j] > median) bits |= uint64_t{1} << (63 - j);
    }
    return static_cast<int64_t>(bits);
}

Result<int64_t> ComputePHash(const std::string& path) {
    auto bytes = platform::ReadFile(path);
    // The file error already reads "open <path>: <cause>".
    if (!bytes) return bytes.error().wrap("phash");
    auto img = decodeByExtension(path, *bytes);
    if (!img) return Error(strprintf("phash: decode %s: %s", path.c_str(), img.error().message.c_str()));
    return PHashOf(*img);
}

// Each differing position leaves a 1 in the XOR: 5 and 3 are 101 and 011, which gives 110 and a
// distance of 2.
int HammingDistance(int64_t a, int64_t b) { return std::popcount(static_cast<uint64_t>(a) ^ static_cast<uint64_t>(b)); }

}  // namespace mavlet::thumbnailer
