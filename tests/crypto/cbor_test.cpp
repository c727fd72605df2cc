/*
 * Feeds encodings to the CBOR decoder and checks both what it accepts and what it refuses. Apart
 * from the nesting and mutation tests, inputs are written as hex text and turned into bytes first.
 * The accepting tests look into the decoded value tree; the refusing ones check only that decoding
 * failed. The last test damages a whole attestation object from the software authenticator, which
 * reaches combinations the tables do not list.
 */
#include "crypto/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "crypto/webauthn_test_keys.h"

namespace mavlet::crypto {
namespace {

// Takes two digits at a time, so "1903e8" gives the bytes 19, 03 and e8. A lone last digit is
// dropped silently and a pair that is not hex makes std::stoi throw, so callers pass compact text
// of even length.
std::string hex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// First bytes 00 to 17 hold the number itself; 18, 19, 1a and 1b announce one, two, four or eight
// bytes of it, highest first. A negative item stores n and means -1 - n: 3863 holds 0x63 = 99, so
// it is -100.
TEST(CborTest, DecodesIntegersOfEveryWidth) {
    // Examples of RFC 8949 appendix A.
    const std::pair<const char*, int64_t> cases[] = {
        {"00", 0},
        {"17", 23},
        {"1818", 24},
        {"1903e8", 1000},
        {"1a000f4240", 1000000},
        {"1b000000e8d4a51000", 1000000000000},
        {"20", -1},
        {"3863", -100},
        {"3903e7", -1000},
    };
    for (const auto& [encoded, want] : cases) {
        auto v = DecodeCbor(hex(encoded));
        ASSERT_TRUE(v.ok()) << encoded << ": " << v.error().message;
        EXPECT_EQ(v->asInt(), want) << encoded;
    }
    // 2^64-1 is valid CBOR but does not fit an int64_t: it must decode and stay readable in
    // number, while asInt comes back empty.
    auto max = DecodeCbor(hex("1bffffffffffffffff"));
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->kind, CborValue::Kind::Unsigned);
    EXPECT_EQ(max->number, UINT64_MAX);
    EXPECT_FALSE(max->asInt().has_value());
    // This is -1 - (2^64-1) = -2^64, again well formed but out of asInt's range.
    auto min = DecodeCbor(hex("3bffffffffffffffff"));
    ASSERT_TRUE(min.ok());
    EXPECT_FALSE(min->asInt().has_value());
}

TEST(CborTest, DecodesStringsArraysMapsAndSimpleValues) {
    auto bytes = DecodeCbor(hex("4401020304"));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->kind, CborValue::Kind::Bytes);
    EXPECT_EQ(bytes->bytes, hex("01020304"));

    auto text = DecodeCbor(hex("6449455446"));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->kind, CborValue::Kind::Text);
    EXPECT_EQ(text->bytes, "IETF");

    auto nested = DecodeCbor(hex("8301820203820405"));  // [1, [2, 3], [4, 5]]
    ASSERT_TRUE(nested.ok());
    ASSERT_EQ(nested->items.size(), 3u);
    EXPECT_EQ(nested->items[1].items[1].asInt(), 3);

    auto map = DecodeCbor(hex("a26161016162820203"));  // {"a": 1, "b": [2, 3]}
    ASSERT_TRUE(map.ok());
    // A missing key gives a null pointer, so this is asserted before the result is dereferenced.
    ASSERT_NE(map->find("a"), nullptr);
    EXPECT_EQ(map->find("a")->asInt(), 1);
    EXPECT_EQ(map->find("b")->items.size(), 2u);
    EXPECT_EQ(map->find("c"), nullptr);

    auto intMap = DecodeCbor(hex("a201022003"));  // {1: 2, -1: 3}
    ASSERT_TRUE(intMap.ok());
    EXPECT_EQ(intMap->find(int64_t{1})->asInt(), 2);
    EXPECT_EQ(intMap->find(int64_t{-1})->asInt(), 3);
    // A text key must not match in a map whose keys are integers.
    EXPECT_EQ(intMap->find("a"), nullptr);

    const std::pair<const char*, CborValue::Kind> simple[] = {
        {"f4", CborValue::Kind::Bool},
        {"f5", CborValue::Kind::Bool},
        {"f6", CborValue::Kind::Null},
        {"f7", CborValue::Kind::Undefined},
    };
    for (const auto& [encoded, kind] : simple) {
        auto v = DecodeCbor(hex(encoded));
        ASSERT_TRUE(v.ok()) << encoded;
        EXPECT_EQ(v->kind, kind) << encoded;
    }
    // The loop compares kinds only, and false and true share one, so the value needs its own
    // check.
    EXPECT_TRUE(DecodeCbor(hex("f5"))->boolean);
}

// The half-precision f90001 is the smallest subnormal, 2^-24; a conversion that handled normal
// exponents alone would get it wrong.
TEST(CborTest, DecodesFloats) {
    const std::pair<const char*, double> cases[] = {
        {"f93e00", 1.5},
        {"f9c400", -4.0},
        {"f90001", 5.960464477539063e-8},
        {"fa47c35000", 100000.0},
        {"fb3ff199999999999a", 1.1},
    };
    for (const auto& [encoded, want] : cases) {
        auto v = DecodeCbor(hex(encoded));
        ASSERT_TRUE(v.ok()) << encoded;
        EXPECT_EQ(v->kind, CborValue::Kind::Float);
        EXPECT_DOUBLE_EQ(v->floating, want) << encoded;
    }
    EXPECT_TRUE(std::isinf(DecodeCbor(hex("f97c00"))->floating));
}

// The huge lengths matter because a position plus 2^64-1 wraps around in 64 bits and could pass a
// careless bounds check. The rows with too few bytes have to fail just as the well-formed items
// with something after them do.
TEST(CborTest, RefusesMalformedInput) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty"},
        {"18", "argument byte missing"},
        {"1b0000", "eight-byte argument cut short"},
        {"4401", "byte string shorter than its length"},
        {"5bffffffffffffffff", "byte string of 2^64-1 bytes"},
        {"7b7fffffffffffffff41", "text of 2^63-1 bytes"},
        {"9bffffffffffffffff", "array of 2^64-1 items"},
        {"9a0000000500", "array of 5 items with one present"},
        {"bbffffffffffffffff", "map of 2^64-1 pairs"},
        {"a10102a0", "trailing item"},
        {"a1", "map without its pair"},
        {"a101", "map key without its value"},
        {"5f4101ff", "indefinite-length byte string"},
        {"9f01ff", "indefinite-length array"},
        {"c074323031332d30332d32315432303a30343a30305a", "tag"},
        {"1c", "reserved additional information"},
        {"f0", "unassigned simple value"},
        {"f818", "two-byte simple value"},
        {"a2010201 03", "duplicate key"},
        {"0000", "two items"},
    };
    for (const auto& [encoded, why] : cases) {
        // The space in the duplicate-key row is there for the reader; left in, it would shift the
        // digit pairs hex() reads.
        std::string compact;
        for (const char* p = encoded; *p; ++p)
            if (*p != ' ') compact.push_back(*p);
        EXPECT_FALSE(DecodeCbor(hex(compact)).ok()) << why;
    }
}

// 0x81 opens an array of one item and the final 00 is the integer 0. Both inputs are therefore
// complete, and depth alone decides: 16 levels pass, 17 do not.
TEST(CborTest, BoundsNesting) {
    std::string deep(17, '\x81');
    deep.push_back('\x00');
    EXPECT_FALSE(DecodeCbor(deep).ok());
    std::string fine(16, '\x81');
    fine.push_back('\x00');
    EXPECT_TRUE(DecodeCbor(fine).ok());
    // A long run of nested maps must be refused, not recursed into.
    EXPECT_FALSE(DecodeCbor(std::string(100000, '\xa1')).ok());
}

TEST(CborTest, PrefixDecodingReportsTheLengthUsed) {
    size_t used = 0;
    // The map {"a": 1} takes the four bytes a1 61 61 01; ff and ee stay unread instead of making
    // the call fail.
    auto v = DecodeCborPrefix(hex("a1616101ffee"), used);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(used, 4u);
}

TEST(CborTest, NoPrefixOrMutationOfAnAttestationObjectCrashes) {
    test::SoftAuthenticator authenticator;
    const std::string object = test::SoftAuthenticator::attestationObject(authenticator.registrationAuthData());
    ASSERT_TRUE(DecodeCbor(object).ok());
    // The outermost item ends with the last byte of the object, so each shorter prefix, the empty
    // one included, is incomplete.
    for (size_t len = 0; len < object.size(); ++len) {
        EXPECT_FALSE(DecodeCbor(object.substr(0, len)).ok()) << len;
    }
    // A fixed seed gives the same mutations on each run, so a crash can be reproduced.
    std::mt19937 rng(1234);
    for (int round = 0; round < 5000; ++round) {
        std::string mutated = object;
        // One to four bytes are overwritten; a position may come up twice or receive the value it
        // already had.
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) mutated[rng() % mutated.size()] = static_cast<char>(rng() & 0xff);
        (void)DecodeCbor(mutated);  // any outcome but a crash or an over-read
    }
}

}  // namespace
}  // namespace mavlet::crypto
