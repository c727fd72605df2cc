// A small CBOR (RFC 8949) decoder for what authenticators send: attestation
// objects and COSE keys. Definite lengths only, no tags; every length is
// checked against the bytes that are actually there, and nesting is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace mavlet::crypto {

struct CborValue {
    enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined, Float };

    Kind kind = Kind::Null;
    // Unsigned: the value. Negative: n of the encoded value -1 - n.
    uint64_t number = 0;
    bool boolean = false;
    double floating = 0;
    std::string bytes;  // Bytes and Text
    std::vector<CborValue> items;
    std::vector<std::pair<CborValue, CborValue>> entries;

    // The integer value of an Unsigned or Negative item when it fits in int64.
    std::optional<int64_t> asInt() const;
    // Map member by text key or integer key; nullptr when absent or not a map.
    const CborValue* find(std::string_view textKey) const;
    const CborValue* find(int64_t intKey) const;
};

// Decodes exactly one item that must fill `data` entirely.
Result<CborValue> DecodeCbor(std::string_view data);

// Decodes one item at the front of `data`; `consumed` receives its length.
Result<CborValue> DecodeCborPrefix(std::string_view data, size_t& consumed);

}  // namespace mavlet::crypto
