// Cryptographically strong random values from OpenSSL's generator.
#pragma once

#include <cstdint>
#include <string>

namespace mavlet::platform {

// n random bytes; aborts the process if the generator fails (never silently weak).
std::string RandomBytes(size_t n);
// n random bytes as 2n lower-case hex characters.
std::string RandomHex(size_t n);
// A random integer in [0, bound) without modulo bias.
uint32_t RandomBelow(uint32_t bound);

}  // namespace mavlet::platform
