/*
 * Checks the Base32 codec and the time-based one-time codes built on it, first against published
 * vectors and then at the edges of what is accepted. computeTOTP takes a step number, which is
 * Unix seconds divided by 30, while verifyTOTP takes the seconds themselves or, without them, uses
 * the clock. Most TOTP tests share one secret made with base32Encode at start-up, so a broken
 * encoder shows up there too. The last tests cover fresh secrets and the URI that hands a secret
 * to an authenticator app.
 */
#include "crypto/totp.h"

#include <gtest/gtest.h>

#include <set>

namespace mavlet::crypto {
namespace {

// RFC 6238 appendix B uses the ASCII key "12345678901234567890" for SHA-1.
const std::string kRFCSecret = base32Encode("12345678901234567890");

// Each character carries five bits, and the last one is filled up with zero bits. "f" is 01100110,
// which splits into 01100 (M) and 11000 (Y).
TEST(Base32Test, EncodesTheRFC4648VectorsWithoutPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base32Encode(plain), encoded) << plain;
        EXPECT_EQ(base32Decode(encoded), plain) << encoded;
    }
    // 20 bytes are 160 bits, exactly 32 characters, so this secret would need no padding in any
    // case.
    EXPECT_EQ(kRFCSecret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

// Padding fills the text up to a multiple of eight: two characters take six signs, and the ten of
// "foobar" also take six to reach sixteen.
TEST(Base32Test, AcceptsCompletePadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"MY======", "f"},
        {"MZXQ====", "fo"},
        {"MZXW6===", "foo"},
        {"MZXW6YQ=", "foob"},
        {"MZXW6YTBOI======", "foobar"},
    };
    for (const auto& [encoded, plain] : cases) EXPECT_EQ(base32Decode(encoded), plain) << encoded;
}

// Lengths of one, three or six characters leave five or more bits over, so a whole character would
// carry nothing: three hold 15 bits, one byte and seven spare.
TEST(Base32Test, RefusesMalformedText) {
    const char* cases[] = {
        "M",         // a lone character holds no whole byte
        "MZX",       // nor do three
        "MZXW6Y",    // nor six
        "MY=",       // padding that does not complete the block
        "MY==X===",  // padding inside the text
        "========",  // padding alone
        "mzxq",      // lower case is upper-cased by the caller, not here
        "MZ1Q",      // 1 is not in the alphabet
        "MZ Q",
    };
    for (const char* text : cases) EXPECT_FALSE(base32Decode(text).has_value()) << text;
}

TEST(Base32Test, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The lengths 0, 37, 74 up to 222 leave every remainder from 0 to 4 when divided by five, so
    // each form of incomplete last block is tried.
    for (size_t len = 0; len <= all.size(); len += 37) {
        const std::string part = all.substr(0, len);
        EXPECT_EQ(base32Decode(base32Encode(part)), part) << len;
    }
}

TEST(TotpTest, MatchesTheRFC6238SHA1Vectors) {
    // The published values have eight digits; six-digit codes are their tails.
    const std::pair<int64_t, const char*> cases[] = {
        {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
    };
    for (const auto& [time, code] : cases) {
        // Second 59 lies in step 1. The times 1111111109 and 1111111111 fall in the neighbouring
        // steps 37037036 and 37037037. Codes are compared as text because leading zeros count, as
        // in "005924".
        EXPECT_EQ(computeTOTP(kRFCSecret, static_cast<uint64_t>(time / 30)), code) << time;
        EXPECT_TRUE(verifyTOTP(kRFCSecret, code, time)) << time;
    }
}

// base32Decode refuses lower case, so the TOTP functions have to upper-case the secret before
// decoding it.
TEST(TotpTest, SecretIsReadCaseInsensitively) {
    std::string lower = kRFCSecret;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(computeTOTP(lower, 1), computeTOTP(kRFCSecret, 1));
    EXPECT_TRUE(verifyTOTP(lower, "287082", 59));
}

TEST(TotpTest, AcceptsOneStepEitherSide) {
    const int64_t now = 1'700'000'015;  // inside step 56,666,667
    const uint64_t step = static_cast<uint64_t>(now / 30);
    const std::pair<int64_t, bool> cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
    for (const auto& [delta, want] : cases) {
        // A delta of -1 becomes the largest uint64_t, and the wrapping addition then gives step -
        // 1 as intended.
        auto code = computeTOTP(kRFCSecret, step + static_cast<uint64_t>(delta));
        ASSERT_TRUE(code);
        EXPECT_EQ(verifyTOTP(kRFCSecret, *code, now), want) << delta;
    }
}

// With one step of tolerance on both sides, the code of step 2 passes from second 30 through
// second 119, which is 90 seconds in all.
TEST(TotpTest, StepBoundariesFollowWholeThirtySeconds) {
    // Step 2 covers the seconds 60 to 89.
    auto codeOfStep2 = *computeTOTP(kRFCSecret, 2);
    EXPECT_TRUE(verifyTOTP(kRFCSecret, codeOfStep2, 89));    // step 2 itself
    EXPECT_TRUE(verifyTOTP(kRFCSecret, codeOfStep2, 119));   // step 3: previous step accepted
    EXPECT_FALSE(verifyTOTP(kRFCSecret, codeOfStep2, 120));  // step 4: two away
    EXPECT_TRUE(verifyTOTP(kRFCSecret, codeOfStep2, 30));    // step 1: next step accepted
    EXPECT_FALSE(verifyTOTP(kRFCSecret, codeOfStep2, 29));   // step 0: two away
}

// "287082" is the right code at second 59, so these fail for their form alone; surrounding blanks
// are not trimmed.
TEST(TotpTest, RefusesCodesThatAreNotExactlySixDigits) {
    const char* cases[] = {"", "28708", "2870820", " 287082", "287082 ", "287 082", "28708a", "287082\n"};
    for (const char* code : cases) EXPECT_FALSE(verifyTOTP(kRFCSecret, code, 59)) << '"' << code << '"';
}

// An empty secret decodes without error to an empty key, which HMAC would accept, so it has to be
// refused separately from text that cannot be decoded.
TEST(TotpTest, UndecodableOrEmptySecretVerifiesNothing) {
    const char* cases[] = {"", "A", "ABC!DEFG", "========"};
    for (const char* secret : cases) {
        EXPECT_FALSE(computeTOTP(secret, 1).has_value()) << secret;
        // Whatever a broken secret might be mistaken for, no code passes.
        for (const char* code : {"000000", "328482", "123456"}) EXPECT_FALSE(verifyTOTP(secret, code, 59));
    }
}

TEST(TotpTest, GeneratedSecretsAreTwentyRandomBytesInBase32) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto secret = generateTOTPSecret();
        ASSERT_TRUE(secret.ok());
        EXPECT_EQ(secret->size(), 32u);
        EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
        auto raw = base32Decode(*secret);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->size(), 20u);
        seen.insert(*secret);
    }
    // The set drops duplicates, so a repeated secret would leave fewer than eight.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(TotpTest, GeneratedSecretWorksAgainstTheClock) {
    auto secret = generateTOTPSecret();
    ASSERT_TRUE(secret.ok());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto code = computeTOTP(*secret, static_cast<uint64_t>(now / 30));
    ASSERT_TRUE(code);
    // Without a time argument the clock is read again. If a step ends between the two readings,
    // the code still passes as the previous step's.
    EXPECT_TRUE(verifyTOTP(*secret, *code));
}

// The label escapes the characters that would break the path, and non-ASCII text byte by byte, so
// the two UTF-8 bytes of the umlaut become %C3%BC. An empty account falls back to "user".
TEST(TotpTest, ProvisioningURI) {
    const std::pair<const char*, const char*> cases[] = {
        {"Anna Maria", "Mavlet:Anna%20Maria"},
        {"", "Mavlet:user"},
        {"a/b?c;d,e", "Mavlet:a%2Fb%3Fc%3Bd%2Ce"},
        {"j\xc3\xbcrgen", "Mavlet:j%C3%BCrgen"},
        {"me@home+x=1&y", "Mavlet:me@home+x=1&y"},
        {"100%", "Mavlet:100%25"},
        {"a#b", "Mavlet:a%23b"},
    };
    for (const auto& [account, label] : cases) {
        EXPECT_EQ(totpProvisioningURI(account, "GEZDGNBV"),
                  std::string("otpauth://totp/") + label + "?secret=GEZDGNBV&issuer=Mavlet&digits=6&period=30")
            << account;
    }
}

}  // namespace
}  // namespace mavlet::crypto
