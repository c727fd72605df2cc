/*
 * Plays the part of a WebAuthn authenticator in software, producing the raw byte strings that a
 * registration or login check consumes. The CBOR writers build on one header encoder; the COSE key
 * is made with them and placed in the registration data, which attestationObject then wraps. For a
 * login, assertion data and client JSON go to sign, and a verifier must get exactly the same
 * bytes, since the signature covers them.
 */
#include "crypto/webauthn_test_keys.h"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

namespace mavlet::crypto::test {

namespace cbor {
// The top three bits hold the major type; the low five hold n itself or a code 24 to 27 for the 1,
// 2, 4 or 8 big-endian bytes that follow. In hex, head(5, 3) gives a3 and head(2, 32) gives 58 20.
std::string head(int major, uint64_t n) {
    std::string out;
    const auto m = static_cast<char>(major << 5);
    if (n < 24) return std::string(1, static_cast<char>(m | static_cast<char>(n)));
    int width = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffff ? 4 : 8;
    const int info = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
    out.push_back(static_cast<char>(m | info));
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return out;
}
std::string uint(uint64_t n) { return head(0, n); }
// CBOR stores -1 - value, so -7 is written as 6 under major type 1, the byte 26 in hex.
std::string negint(int64_t value) { return head(1, static_cast<uint64_t>(-1 - value)); }
std::string integer(int64_t value) { return value < 0 ? negint(value) : uint(static_cast<uint64_t>(value)); }
std::string bytes(std::string_view b) { return head(2, b.size()) + std::string(b); }
std::string text(std::string_view t) { return head(3, t.size()) + std::string(t); }
}  // namespace cbor

std::string sha256(std::string_view data) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), 32);
}

std::string ClientData::json() const {
    // Ordered, because a plain json object would sort the keys and move type from the front.
    nlohmann::ordered_json j;
    j["type"] = type;
    j["challenge"] = challenge;
    j["origin"] = origin;
    j["crossOrigin"] = crossOrigin;
    return j.dump();
}

SoftAuthenticator::SoftAuthenticator(const char* curve) : key_(EVP_EC_gen(curve)) {
    if (!key_) throw std::runtime_error("EVP_EC_gen failed");
    unsigned char id[16];
    RAND_bytes(id, sizeof id);
    credentialId_.assign(reinterpret_cast<const char*>(id), sizeof id);
}

std::string SoftAuthenticator::credentialIdText() const {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    // Bits gather in buffer and leave six at a time. Old bits may fall off the top, since only the
    // lowest ones, counted by bits, are still needed.
    for (unsigned char c : credentialId_) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out.push_back(kAlphabet[(buffer >> (bits - 6)) & 0x3f]);
            bits -= 6;
        }
    }
    // Sixteen bytes are 128 bits: 21 characters take 126, and the last two bits are padded with
    // four zeros into a 22nd.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
    return out;
}

std::string SoftAuthenticator::spkiDER() const {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key_.get(), &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

static std::string coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    unsigned char buf[32];
    // Pads on the left to 32 bytes; a coordinate with leading zero bytes would otherwise come out
    // short.
    BN_bn2binpad(bn, buf, sizeof buf);
    BN_free(bn);
    return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}

std::string SoftAuthenticator::coordinateX() const { return coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X); }
std::string SoftAuthenticator::coordinateY() const { return coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y); }

// A map of five pairs: key type EC2, algorithm ES256, curve P-256, x and y. The first three values
// are constants, not read from key_, so they describe only a P-256 key.
std::string SoftAuthenticator::coseKey() const {
    return cbor::head(5, 5) + cbor::integer(1) + cbor::integer(2) + cbor::integer(3) + cbor::integer(-7) +
           cbor::integer(-1) + cbor::integer(1) + cbor::integer(-2) + cbor::bytes(coordinateX()) + cbor::integer(-3) +
           cbor::bytes(coordinateY());
}

std::string SoftAuthenticator::registrationAuthData(uint8_t flags, std::string_view rpId) const {
    std::string out = sha256(rpId);
    out.push_back(static_cast<char>(flags));
    out.append(4, '\0');   // sign count
    out.append(16, '\0');  // aaguid of a "none" attestation
    // Two-byte big-endian id length, 00 10 for the 16-byte id; a reader needs it to find where the
    // COSE key starts.
    out.push_back(static_cast<char>(credentialId_.size() >> 8));
    out.push_back(static_cast<char>(credentialId_.size() & 0xff));
    out += credentialId_;
    out += coseKey();
    return out;
}

std::string SoftAuthenticator::assertionAuthData(uint32_t signCount, uint8_t flags, std::string_view rpId) const {
    std::string out = sha256(rpId);
    out.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((signCount >> shift) & 0xff));
    return out;
}

std::string SoftAuthenticator::attestationObject(std::string_view authData) {
    return cbor::head(5, 3) + cbor::text("fmt") + cbor::text("none") + cbor::text("attStmt") + cbor::head(5, 0) +
           cbor::text("authData") + cbor::bytes(authData);
}

std::string SoftAuthenticator::sign(std::string_view authData, std::string_view clientDataJSON) const {
    const std::string message = std::string(authData) + sha256(clientDataJSON);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    // The first call gave only an upper bound; a DER signature varies in length, and the unused
    // tail must go.
    sig.resize(len);
    return sig;
}

}  // namespace mavlet::crypto::test
