// A short digest of a reply body (64-bit FNV-1a as hex), printed by the
// benches so runs and builds can be compared byte for byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mavlet::bench {

inline std::string Digest(const std::string& body) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

}  // namespace mavlet::bench
