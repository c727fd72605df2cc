/*
 * Turns a CBOR byte string into a tree of CborValue by recursive descent. A Decoder walks the
 * input with one cursor: item reads the initial byte, argument the number that belongs to it, and
 * array and map call item again for their contents. The first error ends the whole decode and is
 * handed up unchanged. DecodeCborPrefix reports where the cursor stopped, and DecodeCbor adds the
 * demand that nothing follows. The finished tree owns its bytes, so lookups with find and asInt no
 * longer need the input.
 */
#include "crypto/cbor.h"

#include <cmath>
#include <cstring>
#include <set>

namespace mavlet::crypto {

namespace {

// Authenticator structures nest two or three levels; this leaves room
// without letting hostile input exhaust the stack.
constexpr int kMaxDepth = 16;

// Holds a view, not a copy: the input must outlive the decoder, though not the values it returns.
class Decoder {
public:
    explicit Decoder(std::string_view data) : data_(data) {}

    Result<CborValue> item(int depth) {
        // The outermost item has depth 0, so an item inside 16 containers still decodes and one
        // inside 17 is refused.
        if (depth > kMaxDepth) return Error("cbor: nesting too deep");
        if (pos_ >= data_.size()) return Error("cbor: unexpected end of data");
        const uint8_t initial = static_cast<uint8_t>(data_[pos_++]);
        // The top three bits give the major type, the low five the additional information: 0x19
        // splits into major 0 and info 25.
        const int major = initial >> 5;
        const int info = initial & 0x1f;
        // Must come before argument(): for major type 7 the low bits name a constant or a float
        // width, not a number to read here.
        if (major == 7) return simple(info);

        auto arg = argument(info);
        if (!arg.ok()) return arg.error();
        const uint64_t n = *arg;
        CborValue v;
        switch (major) {
            case 0:
                v.kind = CborValue::Kind::Unsigned;
                v.number = n;
                return v;
            case 1:
                v.kind = CborValue::Kind::Negative;
                v.number = n;
                return v;
            case 2:
                v.kind = CborValue::Kind::Bytes;
                return stringBody(std::move(v), n);
            case 3:
                v.kind = CborValue::Kind::Text;
                return stringBody(std::move(v), n);
            case 4:
                return array(n, depth);
            case 5:
                return map(n, depth);
            default:
                return Error("cbor: tags are not supported");
        }
    }

    size_t position() const { return pos_; }

private:
    // Cannot wrap below zero, because pos_ only moves after a check that the bytes are there.
    size_t remaining() const { return data_.size() - pos_; }

    // Values below 24 sit in the initial byte itself; 24 to 27 announce 1, 2, 4 or 8 big-endian
    // bytes. For 0x19 0x01 0x00, info 25 gives width 2 and n = 256.
    Result<uint64_t> argument(int info) {
        if (info < 24) return static_cast<uint64_t>(info);
        if (info == 31) return Error("cbor: indefinite lengths are not supported");
        if (info > 27) return Error("cbor: reserved additional information");
        const size_t width = size_t{1} << (info - 24);
        if (remaining() < width) return Error("cbor: unexpected end of data");
        uint64_t n = 0;
        for (size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<uint8_t>(data_[pos_++]);
        return n;
    }

    Result<CborValue> stringBody(CborValue v, uint64_t length) {
        // Compared as 64-bit numbers before the casts below, so an enormous length is refused
        // rather than shortened.
        if (length > remaining()) return Error("cbor: string longer than the data");
        v.bytes.assign(data_.substr(pos_, static_cast<size_t>(length)));
        pos_ += static_cast<size_t>(length);
        return v;
    }

    Result<CborValue> array(uint64_t count, int depth) {
        // Every item takes at least one byte, so a larger count cannot be honest.
        if (count > remaining()) return Error("cbor: array longer than the data");
        CborValue v;
        v.kind = CborValue::Kind::Array;
        // The check above bounds this reservation by the size of the input, whatever count the
        // header claims.
        v.items.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            auto element = item(depth + 1);
            if (!element.ok()) return element.error();
            v.items.push_back(std::move(*element));
        }
        return v;
    }

    Result<CborValue> map(uint64_t count, int depth) {
        // An entry needs at least two bytes, one for the key and one for the value: with 5 bytes
        // left, 2 entries pass and 3 do not. Halving the remainder avoids the overflow that
        // doubling count could cause.
        if (count > remaining() / 2) return Error("cbor: map longer than the data");
        CborValue v;
        v.kind = CborValue::Kind::Map;
        v.entries.reserve(static_cast<size_t>(count));
        std::set<std::string_view> seenKeys;  // raw encodings of the keys
        for (uint64_t i = 0; i < count; ++i) {
            const size_t keyStart = pos_;
            auto key = item(depth + 1);
            if (!key.ok()) return key.error();
            // The views point into the input rather than into the decoded key, so they stay valid
            // when the key is moved into entries.
            if (!seenKeys.insert(data_.substr(keyStart, pos_ - keyStart)).second) {
                return Error("cbor: duplicate map key");
            }
            auto value = item(depth + 1);
            if (!value.ok()) return value.error();
            v.entries.emplace_back(std::move(*key), std::move(*value));
        }
        return v;
    }

    Result<CborValue> simple(int info) {
        CborValue v;
        switch (info) {
            case 20:
                v.kind = CborValue::Kind::Bool;
                v.boolean = false;
                return v;
            case 21:
                v.kind = CborValue::Kind::Bool;
                v.boolean = true;
                return v;
            case 22:
                v.kind = CborValue::Kind::Null;
                return v;
            case 23:
                v.kind = CborValue::Kind::Undefined;
                return v;
            case 25:
                return halfFloat();
            case 26:
                return fullFloat<float, uint32_t>();
            case 27:
                return fullFloat<double, uint64_t>();
            default:
                return Error("cbor: unsupported simple value");
        }
    }

    Result<CborValue> halfFloat() {
        // item() has not read past the initial byte for major type 7, so argument() fetches the
        // two bytes here, with its usual length check.
        auto bits = argument(25);
        if (!bits.ok()) return bits.error();
        const unsigned half = static_cast<unsigned>(*bits);
        const int exponent = (half >> 10) & 0x1f;
        const unsigned mantissa = half & 0x3ff;
        double value;
        // Exponent 0 means zero or a subnormal, 31 infinity or NaN; otherwise the implied leading
        // bit adds 1024. For 0x3c00 the exponent is 15 and the mantissa 0, so 1024 * 2^-10 = 1.
        if (exponent == 0)
            value = std::ldexp(mantissa, -24);
        else if (exponent == 31)
            value = mantissa == 0 ? INFINITY : NAN;
        else
            value = std::ldexp(mantissa + 1024, exponent - 25);
        CborValue v;
        v.kind = CborValue::Kind::Float;
        v.floating = (half & 0x8000) ? -value : value;
        return v;
    }

    // U must be the unsigned integer as wide as F; memcpy carries the bit pattern over without a
    // numeric conversion, and a float then widens to double exactly.
    template <typename F, typename U>
    Result<CborValue> fullFloat() {
        auto bits = argument(sizeof(U) == 4 ? 26 : 27);
        if (!bits.ok()) return bits.error();
        const U raw = static_cast<U>(*bits);
        F f;
        std::memcpy(&f, &raw, sizeof f);
        CborValue v;
        v.kind = CborValue::Kind::Float;
        v.floating = f;
        return v;
    }

    std::string_view data_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<int64_t> CborValue::asInt() const {
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (kind == Kind::Unsigned && number <= kMax) return static_cast<int64_t>(number);
    // Subtracting from -1 cannot overflow: number 6 gives -7, and INT64_MAX gives exactly
    // INT64_MIN.
    if (kind == Kind::Negative && number <= kMax) return -1 - static_cast<int64_t>(number);
    return std::nullopt;
}

const CborValue* CborValue::find(std::string_view textKey) const {
    if (kind != Kind::Map) return nullptr;
    for (const auto& [key, value] : entries) {
        if (key.kind == Kind::Text && key.bytes == textKey) return &value;
    }
    return nullptr;
}

const CborValue* CborValue::find(int64_t intKey) const {
    if (kind != Kind::Map) return nullptr;
    for (const auto& [key, value] : entries) {
        // A key that is no integer, or does not fit, yields nullopt, which equals no intKey.
        if (key.asInt() == intKey) return &value;
    }
    return nullptr;
}

Result<CborValue> DecodeCborPrefix(std::string_view data, size_t& consumed) {
    Decoder decoder(data);
    auto value = decoder.item(0);
    if (!value.ok()) return value.error();
    // Set on success only; after an error the caller's variable keeps its old value.
    consumed = decoder.position();
    return value;
}

Result<CborValue> DecodeCbor(std::string_view data) {
    size_t consumed = 0;
    auto value = DecodeCborPrefix(data, consumed);
    if (!value.ok()) return value.error();
    if (consumed != data.size()) return Error("cbor: trailing bytes after the item");
    return value;
}

}  // namespace mavlet::crypto
