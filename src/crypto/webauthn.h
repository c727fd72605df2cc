// Web Authentication checks for the lock screen's second factor: one
// platform credential (ES256, relying party "localhost"), registered once and
// then used for assertions. Pure functions: the callers own the stored values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace mavlet::crypto {

inline constexpr std::string_view kRelyingPartyID = "localhost";
inline constexpr std::string_view kRelyingPartyName = "Mavlet";
inline constexpr std::string_view kWebAuthnUserName = "Mavlet User";
inline constexpr std::string_view kWebAuthnUserHandle = "mavlet-user";

// Authenticator-data flag bits.
inline constexpr uint8_t kFlagUserPresent = 0x01;
inline constexpr uint8_t kFlagUserVerified = 0x04;
inline constexpr uint8_t kFlagAttestedCredential = 0x40;
inline constexpr uint8_t kFlagExtensions = 0x80;

// URL-safe base64 with padding.
std::string base64URLEncode(std::string_view bytes);
// URL-safe base64, padding optional; nullopt for anything else.
std::optional<std::string> base64URLDecode(std::string_view text);

// 32 random bytes as 44 characters of URL-safe base64.
Result<std::string> generateWebAuthnChallenge();

// "http://localhost:<port>", the only origin the browser may report.
std::string webAuthnOrigin(int port);

// The registration options the browser needs: challenge, relying party and
// the fixed user, members in alphabetical order.
nlohmann::ordered_json webAuthnRegistrationOptions(std::string_view challenge);

struct AuthenticatorData {
    std::string rpIdHash;  // 32 bytes
    uint8_t flags = 0;
    uint32_t signCount = 0;
    // Present only when the attested-credential flag is set.
    std::string aaguid;
    std::string credentialId;
    std::string credentialPublicKey;  // COSE_Key, CBOR bytes
};

// Parses the whole structure: header, attested credential data and
// extensions as the flags announce them, and nothing after them.
Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw);

// DER SubjectPublicKeyInfo of a COSE EC2 key on P-256 for ES256.
Result<std::string> CoseKeyToSPKI(std::string_view coseKey);

// Accepts DER SubjectPublicKeyInfo only when it holds a valid P-256 point.
Status CheckP256PublicKey(std::string_view der);

// The registration finish body; byte fields as URL-safe base64 texts.
struct WebAuthnRegistration {
    std::string credentialId;  // as the client sent it
    std::string publicKey;     // DER SubjectPublicKeyInfo; may be empty with an attestation object
    std::string clientDataJSON;
    std::string attestationObject;  // optional; when present it is checked and its key used
};

// What is kept in settings after a registration.
struct WebAuthnCredential {
    std::string credentialId;
    std::string publicKey;  // URL-safe base64 of DER SubjectPublicKeyInfo
};

// Checks a registration against the stored challenge and the expected
// origin. The error message is a short phrase fit for the 400 reply.
Result<WebAuthnCredential> VerifyWebAuthnRegistration(const WebAuthnRegistration& reg, std::string_view storedChallenge,
                                                      std::string_view expectedOrigin);

// The authentication finish body; byte fields as URL-safe base64 texts.
struct WebAuthnAssertion {
    std::string credentialId;
    std::string clientDataJSON;
    std::string authenticatorData;
    std::string signature;  // DER-encoded ECDSA signature
};

struct AssertionOutcome {
    uint32_t signCount = 0;
    bool userVerified = false;
};

// Succeeds only for an assertion of the stored credential over this
// challenge and origin, with the user present and a signature that verifies.
Result<AssertionOutcome> VerifyWebAuthnAssertion(const WebAuthnAssertion& assertion, const WebAuthnCredential& stored,
                                                 std::string_view storedChallenge, std::string_view expectedOrigin);

}  // namespace mavlet::crypto
