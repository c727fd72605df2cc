/*
 * Draws bytes from OpenSSL's RAND_bytes in one place; the hex form and the bounded integer are
 * both built on that draw, so they share its abort on failure.
 */
#include "platform/random.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/rand.h>

#include "platform/text.h"

namespace mavlet::platform {

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        std::fprintf(stderr, "CRITICAL: random generator failed\n");
        std::abort();
    }
    return out;
}

std::string RandomHex(size_t n) { return hexEncode(RandomBytes(n)); }

// Bounds 0 and 1 return 0 without a draw, which also keeps the remainders below from dividing by
// zero.
uint32_t RandomBelow(uint32_t bound) {
    if (bound <= 1) return 0;
    // The limit is a multiple of bound, so every remainder is equally likely. For bound 10 it is
    // 4294967290, and the six values from there up are drawn again.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    while (true) {
        std::string b = RandomBytes(4);
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
                     static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
        if (v < limit) return v % bound;
    }
}

}  // namespace mavlet::platform
