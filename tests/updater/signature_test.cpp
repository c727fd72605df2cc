/*
 * Checks the updater's Ed25519 verification and its strict Base64 decoding. The signature tests
 * first use a fixed vector, which ties the result to the standard, and then a key pair made at run
 * time, which ties the verifier to the signer the other updater tests use. The decoder runs
 * through a table of accepted and refused texts.
 */
#include <gtest/gtest.h>

#include "platform/text.h"
#include "updater/signature.h"
#include "updater/test_key.h"

namespace mavlet::updater {
namespace {

// Takes two digits at a time, so "d75a" gives the bytes D7 and 5A; an odd last digit is dropped,
// and std::stoi throws on a pair that starts with no hex digit.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// RFC 8032, section 7.1, TEST 1: the empty message.
TEST(SignatureTest, VerifiesTheRFC8032Vector) {
    const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string sig = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(verifyEd25519(pub, "", sig));
    EXPECT_FALSE(verifyEd25519(pub, "x", sig));
    std::string flipped = sig;
    flipped[10] ^= 1;
    EXPECT_FALSE(verifyEd25519(pub, "", flipped));
    // One byte short of the 64 of a signature, then of the 32 of a key: a wrong length has to give
    // false.
    EXPECT_FALSE(verifyEd25519(pub, "", sig.substr(0, 63)));
    EXPECT_FALSE(verifyEd25519(pub.substr(0, 31), "", sig));
}

TEST(SignatureTest, SignaturesOfAFreshKey) {
    test::TestKey key, other;
    const std::string sig = key.sign("2605.5|a|b|c|d");
    EXPECT_TRUE(verifyEd25519(key.publicRaw(), "2605.5|a|b|c|d", sig));
    EXPECT_FALSE(verifyEd25519(other.publicRaw(), "2605.5|a|b|c|d", sig));
}

TEST(SignatureTest, Base64IsStrict) {
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
    };
    // "Zg==" carries 8 bits in 12, and the last four must be zero. "g" is 100000, "h" is 100001,
    // so "Zh==" is refused though a lax decoder would also read "f".
    const Case cases[] = {
        {"", ""},           {"Zg==", "f"},     {"Zm8=", "fo"},    {"Zm9v", "foo"},       {"Zg=", nullptr},
        {"Zg", nullptr},    {"Zh==", nullptr},  // spare bits set
        {"Zm9=", nullptr},  {"Z===", nullptr}, {"=Zg=", nullptr}, {"Zg==Zm9v", nullptr}, {"Zm9v\n", nullptr},
        {" Zm9v", nullptr}, {"Zm-v", nullptr}, {"Zm_v", nullptr},
    };
    for (const auto& c : cases) {
        auto out = decodeBase64Strict(c.text);
        // The empty text has a non-null expectation, so it must succeed with no bytes.
        if (c.decoded) {
            ASSERT_TRUE(out.has_value()) << c.text;
            EXPECT_EQ(*out, c.decoded) << c.text;
        } else {
            EXPECT_FALSE(out.has_value()) << c.text;
        }
    }
}

}  // namespace
}  // namespace mavlet::updater
