// An Ed25519 key pair for signing test manifests (made per run, or loaded
// from the key file the build generated for the test executables).
#pragma once

#include <memory>
#include <openssl/evp.h>
#include <string>

namespace mavlet::updater::test {

class TestKey {
public:
    TestKey();                                           // a fresh key pair
    explicit TestKey(const std::string& pemPath);        // a private key in PEM
    std::string sign(const std::string& message) const;  // raw 64 bytes
    std::string publicRaw() const;                       // raw 32 bytes
    std::string publicBase64() const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

std::string base64(const std::string& bytes);

// The manifest members a test release carries, signed or not.
struct TestRelease {
    std::string version = "v2605.9";
    std::string notes = "Fixes & <things>";
    std::string urlLinux = "http://127.0.0.1:1/mavlet-linux";
    std::string urlWindows = "http://127.0.0.1:1/mavlet.exe";
    std::string shaLinux;
    std::string shaWindows = std::string(64, 'b');
};

// The manifest JSON, its signature made over the text the updater verifies.
std::string signedManifest(const TestRelease& r, const TestKey& key);
std::string manifestWithSignature(const TestRelease& r, const std::string& signatureBase64);
std::string signedText(const TestRelease& r);

}  // namespace mavlet::updater::test
