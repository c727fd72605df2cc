/*
 * Reads a picture's orientation from the first directory of a TIFF file, by positioned reads that
 * leave the descriptor's own offset alone. The header sets the byte order, which then decodes the
 * directory's offset, its entry count and its 12-byte entries. Failed reads, unknown headers and
 * values outside 1 to 8 all end in 1, the upright orientation.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "image/image.h"

namespace mavlet::image {
namespace {

constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kShortType = 3;
// A first directory longer than this is no picture's: the rest is not read.
constexpr uint16_t kMaxEntries = 1024;

// A short read continues where it stopped; reaching the end of the file before n bytes is a
// failure.
bool readAt(int fd, void* out, size_t n, off_t at) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

struct ByteOrder {
    bool big = false;
    // Bytes 01 12 give 0x0112 = 274 when big, 0x1201 otherwise.
    uint16_t u16(const unsigned char* p) const { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
    uint32_t u32(const unsigned char* p) const {
        return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                   : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
    }
};

}  // namespace

int TIFFOrientation(int fd) {
    unsigned char head[8];
    if (!readAt(fd, head, sizeof head, 0)) return 1;
    ByteOrder order;
    if (std::memcmp(head, "MM\0*", 4) == 0) {
        order.big = true;
    } else if (std::memcmp(head, "II*\0", 4) != 0) {
        return 1;
    }
    const off_t directory = order.u32(head + 4);
    unsigned char count[2];
    if (!readAt(fd, count, sizeof count, directory)) return 1;
    const uint16_t entries = std::min(order.u16(count), kMaxEntries);
    std::string table(static_cast<size_t>(entries) * 12, '\0');
    if (!readAt(fd, table.data(), table.size(), directory + 2)) return 1;
    for (uint16_t i = 0; i < entries; ++i) {
        const auto* entry = reinterpret_cast<const unsigned char*>(table.data()) + i * 12;
        if (order.u16(entry) != kOrientationTag) continue;
        if (order.u16(entry + 2) != kShortType) return 1;
        // A SHORT fills the first two bytes of the entry's four-byte value field in either byte
        // order.
        const uint16_t value = order.u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

}  // namespace mavlet::image
