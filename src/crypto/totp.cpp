/*
 * Creates and checks time-based one-time codes and builds the URI that hands a secret to an
 * authenticator app. A secret travels as base32 text and is decoded to key bytes only inside
 * computeTOTP, which turns key and step counter into six digits. verifyTOTP converts a time to a
 * step and runs computeTOTP for the neighbouring steps too. Nothing is remembered between calls,
 * so the caller keeps the secret.
 */
#include "crypto/totp.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace mavlet::crypto {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 160 bits divide evenly by 5, so the secret's text has no partial last group.
constexpr size_t kSecretBytes = 20;
constexpr int64_t kStepSeconds = 30;
constexpr size_t kCodeDigits = 6;

// Letters give 0 to 25, and "2" to "7" give 26 to 31. Lower case is refused, which is why
// computeTOTP raises the case first.
int base32Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

std::string toUpperASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// An empty result for non-empty text means bad padding, and base32Decode relies on that.
// "MY======" gives "MY", while "MY=" gives nothing.
std::string_view stripPadding(std::string_view text) {
    const size_t end = text.find_last_not_of('=');
    std::string_view body = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
    // Padding, when present, must complete the last 8-character block.
    if (body.size() != text.size() && text.size() % 8 != 0) return {};
    return body;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        // Old bits may fall off the top, since at most 4 waiting bits plus the new 8 still matter.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1f]);
            bits -= 5;
        }
    }
    // Leftover bits are filled with zeros on the right: the byte 0x66 gives 01100 and 110, then
    // 11000, so "MY".
    if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
    return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
    std::string_view body = stripPadding(text);
    if (body.empty() && !text.empty()) return std::nullopt;
    // A final group of 1, 3 or 6 characters cannot come from whole bytes.
    const size_t tail = body.size() % 8;
    if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;

    std::string out;
    out.reserve(body.size() * 5 / 8);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : body) {
        const int v = base32Value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        // At most 7 waiting bits plus 5 make 12, so one character completes no more than one byte.
        // Bits left at the end are dropped.
        if (bits >= 8) {
            out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

Result<std::string> generateTOTPSecret() {
    std::array<unsigned char, kSecretBytes> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        return Error("generate TOTP secret: no random bytes");
    }
    std::string secret = base32Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    OPENSSL_cleanse(raw.data(), raw.size());
    return secret;
}

std::optional<std::string> computeTOTP(std::string_view secret, uint64_t counter) {
    auto key = base32Decode(toUpperASCII(secret));
    // An empty key would make every code predictable.
    if (!key || key->empty()) return std::nullopt;

    std::array<unsigned char, 8> message{};
    // The counter is hashed as eight big-endian bytes, so 1 becomes seven zero bytes and 0x01.
    for (int i = 7; i >= 0; --i) {
        message[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    const bool hashed = HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), message.data(), message.size(),
                             digest, &digestLen) != nullptr;
    OPENSSL_cleanse(key->data(), key->size());
    // The 20-byte length keeps digest[19] readable, and the largest offset, 15, reads only up to
    // digest[18].
    if (!hashed || digestLen != 20) return std::nullopt;

    // The low four bits of the last byte choose where to read: 0x5a gives offset 10, so bytes 10
    // to 13. Masking the top bit leaves a 31-bit number.
    const unsigned offset = digest[19] & 0x0f;
    const uint32_t number =
        (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) | (static_cast<uint32_t>(digest[offset + 1]) << 16) |
        (static_cast<uint32_t>(digest[offset + 2]) << 8) | static_cast<uint32_t>(digest[offset + 3]);
    char code[kCodeDigits + 1];
    // Leading zeros belong to the code: 7 becomes "000007".
    std::snprintf(code, sizeof code, "%06u", number % 1000000u);
    return std::string(code, kCodeDigits);
}

bool verifyTOTP(std::string_view secret, std::string_view code, int64_t unixSeconds) {
    // The fixed-length comparison below depends on this size check.
    if (code.size() != kCodeDigits || unixSeconds < 0) return false;
    // Second 59 lies in step 1, so the codes of steps 0, 1 and 2 are accepted.
    const uint64_t step = static_cast<uint64_t>(unixSeconds / kStepSeconds);
    bool matched = false;
    for (int delta = -1; delta <= 1; ++delta) {
        // Step 0 has no predecessor, and subtracting one would wrap to the largest counter.
        if (step == 0 && delta < 0) continue;
        auto expected = computeTOTP(secret, step + static_cast<uint64_t>(static_cast<int64_t>(delta)));
        if (!expected) return false;
        // Compared without early exit so the reply time tells nothing about the digits.
        matched |= CRYPTO_memcmp(expected->data(), code.data(), kCodeDigits) == 0;
    }
    return matched;
}

bool verifyTOTP(std::string_view secret, std::string_view code) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return verifyTOTP(secret, code, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string escapePathSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Explicit ranges keep the result independent of the locale. Bytes of a multi-byte UTF-8
        // character are each escaped.
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool unreserved = alnum || c == '-' || c == '.' || c == '_' || c == '~';
        const bool allowedInSegment = c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
        if (unreserved || allowedInSegment) {
            out.push_back(static_cast<char>(c));
        } else {
            // A space becomes "%20", and "?" becomes "%3F", so it cannot start the query early.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string totpProvisioningURI(std::string_view accountName, std::string_view secret) {
    const std::string account = accountName.empty() ? "user" : std::string(accountName);
    // The secret goes in unescaped, so it must already be plain base32.
    return "otpauth://totp/Mavlet:" + escapePathSegment(account) + "?secret=" + std::string(secret) +
           "&issuer=Mavlet&digits=6&period=30";
}

}  // namespace mavlet::crypto
