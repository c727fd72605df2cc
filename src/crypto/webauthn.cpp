/*
 * Checks the two WebAuthn ceremonies: a registration yields a credential id and public key, and an
 * assertion proves possession of the matching private key. Both decode base64url fields, check the
 * client data against the expected type, challenge and origin, and check authenticator data for
 * relying party and user presence. Public keys are brought to DER SubjectPublicKeyInfo, and
 * loadP256PublicKey decides whether one is acceptable. No state is kept here, so the caller
 * supplies the challenge, and for an assertion the stored credential, with each call.
 */
#include "crypto/webauthn.h"

#include <array>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "crypto/cbor.h"
#include "platform/json_parse.h"

namespace mavlet::crypto {

namespace {

constexpr std::string_view kBase64URLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kChallengeBytes = 32;
// 32 + 1 + 4 bytes, the part present in every authenticator data block.
constexpr size_t kHeaderBytes = 37;  // rpIdHash, flags, sign count
constexpr size_t kMaxCredentialIdBytes = 1023;
constexpr int64_t kCoseKtyEC2 = 2;
constexpr int64_t kCoseAlgES256 = -7;
constexpr int64_t kCoseCrvP256 = 1;
constexpr size_t kP256CoordinateBytes = 32;

// These deleters let OpenSSL objects be released on each early return.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The URL alphabet puts "-" and "_" at 62 and 63. The standard "+" and "/" are refused, and so is
// a "=" that base64URLDecode did not strip.
int base64URLValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Returns the 32 raw digest bytes, not hex, because they are compared with and joined to binary
// data.
std::string sha256(std::string_view data) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), 32);
}

// Sizes are compared first because CRYPTO_memcmp reads the same length from both. Its running time
// does not depend on where the bytes differ.
bool equalBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OpenSSL leaves reasons on its thread-local queue; they mean nothing to us
// once we have turned them into a refusal.
template <typename T>
T clearingErrors(T value) {
    // Entries left behind could be taken for the cause of a later, unrelated OpenSSL failure on
    // this thread.
    ERR_clear_error();
    return value;
}

// Parses a DER SubjectPublicKeyInfo that must be a valid point on P-256.
Result<PkeyPtr> loadP256PublicKey(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = p + der.size();
    // d2i_PUBKEY moves p past the bytes it consumed, so p short of end means trailing data, which
    // is refused.
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key || p != end) return clearingErrors(Error("invalid public key"));
    if (!EVP_PKEY_is_a(key.get(), "EC")) return clearingErrors(Error("public key is not ECDSA"));
    char group[64] = {};
    size_t groupLen = 0;
    // "prime256v1" is OpenSSL's name for P-256. Keys on other curves stop here, before the point
    // itself is checked.
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1 ||
        std::string_view(group, groupLen) != "prime256v1") {
        return clearingErrors(Error("public key is not on P-256"));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return clearingErrors(Error("invalid public key"));
    return key;
}

// Hashes the message itself, so callers pass the full signed bytes and not a digest. The signature
// is expected in DER form.
bool verifyES256(EVP_PKEY* key, std::string_view message, std::string_view derSignature) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || derSignature.empty()) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return clearingErrors(false);
    const int rc =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(derSignature.data()), derSignature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // EVP_DigestVerify returns 1 only for a valid signature. Zero and negative results both count
    // as refusal.
    return clearingErrors(rc == 1);
}

// The members of client data JSON that a ceremony checks.
Status checkClientData(std::string_view json, std::string_view expectedType, std::string_view storedChallenge,
                       std::string_view expectedOrigin) {
    auto parsed = platform::ParseJSON(json);
    if (!parsed || !parsed->is_object()) return Error("invalid client data");
    const nlohmann::json& data = *parsed;
    // A missing or non-string member reads as empty text, so it then fails the comparisons below
    // instead of needing its own error.
    auto member = [&](const char* name) -> std::string {
        auto it = data.find(name);
        return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The type keeps a registration response from being accepted as a login, and the reverse.
    if (member("type") != expectedType) return Error("wrong client data type");

    // Decoded bytes are compared because spellings differ: generateWebAuthnChallenge writes 44
    // characters with one "=", while browsers send the same 32 bytes as 43 characters.
    auto expected = base64URLDecode(storedChallenge);
    auto received = base64URLDecode(member("challenge"));
    // No stored challenge means no ceremony in progress: nothing can match it.
    if (!expected || expected->empty() || !received || !equalBytes(*expected, *received)) {
        return Error("challenge mismatch");
    }
    // The match is on the exact string, so scheme, host and port must all agree.
    if (member("origin") != expectedOrigin) return Error("origin mismatch");
    // A page of another site framing ours must not complete a ceremony.
    auto cross = data.find("crossOrigin");
    // An absent crossOrigin member is accepted; only an explicit true is refused.
    if (cross != data.end() && cross->is_boolean() && cross->get<bool>()) return Error("cross-origin request");
    return OkStatus();
}

// Uses just the hash and the flags, so a partly filled AuthenticatorData is enough. User
// verification is not required here; an assertion reports it in its outcome.
Status checkRelyingParty(const AuthenticatorData& auth) {
    if (!equalBytes(auth.rpIdHash, sha256(kRelyingPartyID))) return Error("wrong relying party");
    if (!(auth.flags & kFlagUserPresent)) return Error("user not present");
    return OkStatus();
}

// `what` completes the message, as in "invalid signature". Empty text decodes to empty bytes
// without an error, so callers that need a value must check for that.
Result<std::string> decodeField(std::string_view text, const char* what) {
    auto bytes = base64URLDecode(text);
    if (!bytes) return Error(std::string("invalid ") + what);
    return std::move(*bytes);
}

// The credential an attestation object announces, as DER public key.
struct AttestedCredential {
    std::string credentialId;
    std::string publicKeyDER;
};

// Takes the credential from authData. The format and the statement must be present with the right
// kinds, but their contents are not evaluated.
Result<AttestedCredential> readAttestation(std::string_view attestationObject) {
    auto object = DecodeCbor(attestationObject);
    if (!object.ok()) return Error("invalid attestation object");
    const CborValue* fmt = object->find("fmt");
    const CborValue* authData = object->find("authData");
    const CborValue* attStmt = object->find("attStmt");
    if (!fmt || fmt->kind != CborValue::Kind::Text || !authData || authData->kind != CborValue::Kind::Bytes ||
        !attStmt || attStmt->kind != CborValue::Kind::Map) {
        return Error("invalid attestation object");
    }
    auto auth = ParseAuthenticatorData(authData->bytes);
    if (!auth.ok()) return Error("invalid authenticator data");
    if (Status rp = checkRelyingParty(*auth); !rp.ok()) return rp.error();
    // Without this flag ParseAuthenticatorData leaves the credential fields unfilled, and there
    // would be no key to convert.
    if (!(auth->flags & kFlagAttestedCredential)) return Error("no attested credential");
    auto der = CoseKeyToSPKI(auth->credentialPublicKey);
    if (!der.ok()) return Error("invalid public key");
    return AttestedCredential{auth->credentialId, std::move(*der)};
}

}  // namespace

std::string base64URLEncode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through uint8_t stops a byte of 0x80 or above from being sign-extended over its
        // neighbours. Three 0xff bytes give "____".
        const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                           uint32_t(uint8_t(bytes[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64URLAlphabet[(n >> shift) & 0x3f]);
    }
    const size_t rest = bytes.size() - i;
    // One or two remaining bytes are zero-filled to a full group and padded: a single 0xff gives
    // "_w==", two bytes give three characters and one "=".
    if (rest > 0) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out.push_back(kBase64URLAlphabet[(n >> 18) & 0x3f]);
        out.push_back(kBase64URLAlphabet[(n >> 12) & 0x3f]);
        out.push_back(rest == 2 ? kBase64URLAlphabet[(n >> 6) & 0x3f] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64URLDecode(std::string_view text) {
    // Padding is optional, but is stripped only from a length divisible by 4. "_w==" and "_w" both
    // decode to 0xff, while "_w=" fails on its "=".
    if (text.size() % 4 == 0 && !text.empty()) {
        // Padded form: at most two "=", only at the end.
        if (text.back() == '=') text.remove_suffix(1);
        if (text.back() == '=') text.remove_suffix(1);
    }
    // A single leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64URLValue(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // At most 6 waiting bits plus 6 new ones make 12, so one byte per character is the limit.
        // Unfinished bits at the end are dropped.
        if (bits >= 8) {
            out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

Result<std::string> generateWebAuthnChallenge() {
    std::array<unsigned char, kChallengeBytes> raw{};
    // Any result but 1 means no usable random bytes, so the ceremony fails instead of starting
    // with a predictable challenge.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        return Error("generate WebAuthn challenge: no random bytes");
    }
    return base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string webAuthnOrigin(int port) { return "http://localhost:" + std::to_string(port); }

// ordered_json keeps members in insertion order. The user handle is base64url text because JSON
// cannot carry raw bytes.
nlohmann::ordered_json webAuthnRegistrationOptions(std::string_view challenge) {
    nlohmann::ordered_json rp;
    rp["id"] = kRelyingPartyID;
    rp["name"] = kRelyingPartyName;
    nlohmann::ordered_json user;
    user["displayName"] = kWebAuthnUserName;
    user["id"] = base64URLEncode(kWebAuthnUserHandle);
    user["name"] = kWebAuthnUserName;
    nlohmann::ordered_json options;
    options["challenge"] = challenge;
    options["rp"] = std::move(rp);
    options["user"] = std::move(user);
    return options;
}

Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw) {
    // Guarantees that the fixed offsets up to byte 36 can be read.
    if (raw.size() < kHeaderBytes) return Error("authenticator data too short");
    AuthenticatorData auth;
    auth.rpIdHash.assign(raw.substr(0, 32));
    auth.flags = static_cast<uint8_t>(raw[32]);
    // The counter is big-endian: starting from zero, 00 00 01 02 gives 258.
    for (size_t i = 33; i < kHeaderBytes; ++i) auth.signCount = (auth.signCount << 8) | static_cast<uint8_t>(raw[i]);
    std::string_view rest = raw.substr(kHeaderBytes);

    // The optional sections follow in a fixed order, credential before extensions. Each removes
    // what it used from rest, so these blocks cannot be swapped.
    if (auth.flags & kFlagAttestedCredential) {
        // 16 bytes of aaguid and 2 bytes of id length.
        if (rest.size() < 18) return Error("attested credential data truncated");
        auth.aaguid.assign(rest.substr(0, 16));
        const size_t idLen = (size_t(uint8_t(rest[16])) << 8) | size_t(uint8_t(rest[17]));
        rest.remove_prefix(18);
        // The prefix is already removed, so the length is compared with the bytes that really
        // follow. 0x00 0x40 asks for 64 of them.
        if (idLen == 0 || idLen > kMaxCredentialIdBytes || idLen > rest.size()) {
            return Error("invalid credential id length");
        }
        auth.credentialId.assign(rest.substr(0, idLen));
        rest.remove_prefix(idLen);
        size_t keyLen = 0;
        // The key has no length field of its own, so the decoder reports how many bytes it
        // consumed. Exactly those are kept for CoseKeyToSPKI.
        auto key = DecodeCborPrefix(rest, keyLen);
        if (!key.ok()) return key.error().wrap("credential public key");
        if (key->kind != CborValue::Kind::Map) return Error("credential public key is not a map");
        auth.credentialPublicKey.assign(rest.substr(0, keyLen));
        rest.remove_prefix(keyLen);
    }
    // Extensions are decoded only to find where they end; their content is not kept.
    if (auth.flags & kFlagExtensions) {
        size_t extLen = 0;
        auto ext = DecodeCborPrefix(rest, extLen);
        if (!ext.ok()) return ext.error().wrap("extensions");
        if (ext->kind != CborValue::Kind::Map) return Error("extensions are not a map");
        rest.remove_prefix(extLen);
    }
    // Leftover bytes mean that the flags and the content disagree.
    if (!rest.empty()) return Error("trailing bytes in authenticator data");
    return auth;
}

Result<std::string> CoseKeyToSPKI(std::string_view coseKey) {
    auto key = DecodeCbor(coseKey);
    if (!key.ok()) return key.error().wrap("COSE key");
    // A missing or non-integer member becomes nullopt, which equals none of the required constants
    // and so is refused below.
    auto intMember = [&](int64_t label) -> std::optional<int64_t> {
        const CborValue* v = key->find(label);
        return v ? v->asInt() : std::nullopt;
    };
    if (intMember(1) != kCoseKtyEC2) return Error("COSE key: not an EC2 key");
    if (intMember(3) != kCoseAlgES256) return Error("COSE key: algorithm is not ES256");
    if (intMember(-1) != kCoseCrvP256) return Error("COSE key: curve is not P-256");
    const CborValue* x = key->find(int64_t{-2});
    const CborValue* y = key->find(int64_t{-3});
    // COSE labels -2 and -3 are the coordinates. Each must be exactly 32 bytes, because the joined
    // point has no separators to show where x ends.
    if (!x || !y || x->kind != CborValue::Kind::Bytes || y->kind != CborValue::Kind::Bytes ||
        x->bytes.size() != kP256CoordinateBytes || y->bytes.size() != kP256CoordinateBytes) {
        return Error("COSE key: bad coordinates");
    }
    // 0x04 marks an uncompressed point, so the result is 1 + 32 + 32 = 65 bytes.
    std::string point = "\x04" + x->bytes + y->bytes;

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char groupName[] = "prime256v1";
    // The parameters only point at groupName and point, so both must live until EVP_PKEY_fromdata
    // has returned. Length 0 makes OpenSSL measure the name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return clearingErrors(Error("COSE key: not a P-256 point"));
    }
    PkeyPtr pkey(raw);
    unsigned char* der = nullptr;
    // With a null der, i2d_PUBKEY allocates the buffer, which must be returned with OPENSSL_free
    // after the copy.
    const int derLen = i2d_PUBKEY(pkey.get(), &der);
    if (derLen <= 0) return clearingErrors(Error("COSE key: cannot encode"));
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(derLen));
    OPENSSL_free(der);
    // The round trip through DER also proves the point lies on the curve.
    if (Status valid = CheckP256PublicKey(out); !valid.ok()) return valid.error().wrap("COSE key");
    return out;
}

// Loads the key only for the verdict and discards it.
Status CheckP256PublicKey(std::string_view der) {
    auto key = loadP256PublicKey(der);
    if (!key.ok()) return key.error();
    return OkStatus();
}

// The public key may come from the client's own field, from the attestation object or from both.
// Each source present is checked, and when both are there they must agree.
Result<WebAuthnCredential> VerifyWebAuthnRegistration(const WebAuthnRegistration& reg, std::string_view storedChallenge,
                                                      std::string_view expectedOrigin) {
    auto clientData = decodeField(reg.clientDataJSON, "client data");
    if (!clientData.ok()) return clientData.error();
    if (Status s = checkClientData(*clientData, "webauthn.create", storedChallenge, expectedOrigin); !s.ok()) {
        return s.error();
    }
    if (reg.credentialId.empty()) return Error("missing credential id");

    std::optional<std::string> clientKey;
    if (!reg.publicKey.empty()) {
        auto der = decodeField(reg.publicKey, "public key");
        if (!der.ok()) return der.error();
        // A malformed client key ends the registration even if an attestation object could have
        // supplied one.
        if (Status s = CheckP256PublicKey(*der); !s.ok()) return s.error();
        clientKey = std::move(*der);
    }

    // With no attestation object the client's key is the only source, so it must be there.
    if (reg.attestationObject.empty()) {
        if (!clientKey) return Error("missing public key");
        return WebAuthnCredential{reg.credentialId, reg.publicKey};
    }

    auto object = decodeField(reg.attestationObject, "attestation object");
    if (!object.ok()) return object.error();
    auto attested = readAttestation(*object);
    if (!attested.ok()) return attested.error();
    // Ids are compared as bytes, so a padded and an unpadded spelling of the same id match.
    auto rawId = base64URLDecode(reg.credentialId);
    if (!rawId || !equalBytes(*rawId, attested->credentialId)) return Error("credential id mismatch");
    if (clientKey) {
        auto a = loadP256PublicKey(*clientKey);
        auto b = loadP256PublicKey(attested->publicKeyDER);
        // Compares the keys themselves, because one point can have more than one DER encoding.
        // EVP_PKEY_eq returns 1 only for equality; 0 and negative results are refused.
        if (!a.ok() || !b.ok() || EVP_PKEY_eq(a->get(), b->get()) != 1) {
            return clearingErrors(Error("public key mismatch"));
        }
        return WebAuthnCredential{reg.credentialId, reg.publicKey};
    }
    // Encoded as base64url so that the stored key has the same form as one sent by the client,
    // which VerifyWebAuthnAssertion decodes again.
    return WebAuthnCredential{reg.credentialId, base64URLEncode(attested->publicKeyDER)};
}

Result<AssertionOutcome> VerifyWebAuthnAssertion(const WebAuthnAssertion& assertion, const WebAuthnCredential& stored,
                                                 std::string_view storedChallenge, std::string_view expectedOrigin) {
    // Comes before the id comparison, since an empty stored id would equal an empty id in the
    // assertion.
    if (stored.credentialId.empty() || stored.publicKey.empty()) return Error("no credential registered");
    // Compares the text itself, so the id must be spelled as it was at registration.
    if (assertion.credentialId != stored.credentialId) return Error("unknown credential");

    auto clientData = decodeField(assertion.clientDataJSON, "client data");
    if (!clientData.ok()) return clientData.error();
    if (Status s = checkClientData(*clientData, "webauthn.get", storedChallenge, expectedOrigin); !s.ok()) {
        return s.error();
    }

    auto authData = decodeField(assertion.authenticatorData, "authenticator data");
    if (!authData.ok()) return authData.error();
    // Only the fixed header is read here. Bytes after it are not parsed, but they are still
    // covered by the signature.
    if (authData->size() < kHeaderBytes) return Error("authenticator data too short");
    AuthenticatorData header;
    header.rpIdHash.assign(authData->substr(0, 32));
    header.flags = static_cast<uint8_t>((*authData)[32]);
    for (size_t i = 33; i < kHeaderBytes; ++i) {
        header.signCount = (header.signCount << 8) | static_cast<uint8_t>((*authData)[i]);
    }
    if (Status rp = checkRelyingParty(header); !rp.ok()) return rp.error();

    auto signature = decodeField(assertion.signature, "signature");
    if (!signature.ok()) return signature.error();
    // The stored key goes through the full P-256 check on each login, so a damaged record gives an
    // error that names the stored key.
    auto publicKeyDER = decodeField(stored.publicKey, "stored public key");
    if (!publicKeyDER.ok()) return publicKeyDER.error();
    auto key = loadP256PublicKey(*publicKeyDER);
    if (!key.ok()) return key.error().wrap("stored public key");

    // The signature covers the authenticator data followed by the hash of the client data. Both
    // must be the bytes as received, since re-serialised JSON would hash differently. A bare
    // 37-byte header makes 69 signed bytes.
    const std::string signedBytes = *authData + sha256(*clientData);
    if (!verifyES256(key->get(), signedBytes, *signature)) return Error("signature does not verify");
    // The counter and the user-verified flag are reported only once the signature holds. Neither
    // is judged here; that is left to the caller.
    return AssertionOutcome{header.signCount, (header.flags & kFlagUserVerified) != 0};
}

}  // namespace mavlet::crypto
