// A software authenticator for the WebAuthn tests: a real P-256 key made
// with OpenSSL, and the exact byte structures a browser would hand over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace mavlet::crypto::test {

// Minimal CBOR writer for building authenticator messages.
namespace cbor {
std::string head(int major, uint64_t n);
std::string uint(uint64_t n);
std::string negint(int64_t value);  // value < 0
std::string integer(int64_t value);
std::string bytes(std::string_view b);
std::string text(std::string_view t);
}  // namespace cbor

std::string sha256(std::string_view data);

struct ClientData {
    std::string type = "webauthn.get";
    std::string challenge;  // URL-safe base64 as the browser writes it (no padding)
    std::string origin = "http://localhost:8080";
    bool crossOrigin = false;
    std::string json() const;
};

class SoftAuthenticator {
public:
    // curve: an OpenSSL group name such as "P-256".
    explicit SoftAuthenticator(const char* curve = "P-256");

    const std::string& credentialId() const { return credentialId_; }
    // URL-safe base64 (no padding) of the raw id, as a browser gives it.
    std::string credentialIdText() const;
    std::string spkiDER() const;
    std::string coseKey() const;
    std::string coordinateX() const;
    std::string coordinateY() const;

    // Authenticator data of a registration: header plus attested credential.
    std::string registrationAuthData(uint8_t flags = 0x45, std::string_view rpId = "localhost") const;
    // Authenticator data of an assertion: the 37-byte header.
    std::string assertionAuthData(uint32_t signCount, uint8_t flags = 0x05, std::string_view rpId = "localhost") const;
    // {"fmt":"none","attStmt":{},"authData":<authData>}
    static std::string attestationObject(std::string_view authData);
    // DER ECDSA signature over authData || SHA-256(clientDataJSON).
    std::string sign(std::string_view authData, std::string_view clientDataJSON) const;

private:
    struct PkeyFree {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    std::unique_ptr<EVP_PKEY, PkeyFree> key_;
    std::string credentialId_;
};

}  // namespace mavlet::crypto::test
