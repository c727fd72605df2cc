/*
 * Makes or loads an Ed25519 key through OpenSSL and builds release manifests signed with it. For a
 * signed manifest, the release fields are joined into one text, that text is signed, and the raw
 * signature goes into the JSON as Base64. The JSON step can also be called alone, with any
 * signature text the caller wants to put there.
 */
#include "updater/test_key.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <stdexcept>

namespace mavlet::updater::test {

TestKey::TestKey() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!k) throw std::runtime_error("Ed25519 key generation failed");
    // The deleter is given here because OpenSSL allocated the key; copies of a TestKey share it,
    // and the last one frees it.
    key_.reset(k, EVP_PKEY_free);
}

TestKey::TestKey(const std::string& pemPath) {
    FILE* f = std::fopen(pemPath.c_str(), "r");
    if (!f) throw std::runtime_error("cannot open " + pemPath);
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    // Closed before the check, so the throw below leaves no open file behind.
    std::fclose(f);
    if (!k) throw std::runtime_error("cannot read " + pemPath);
    key_.reset(k, EVP_PKEY_free);
}

std::string TestKey::sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest is null because Ed25519 hashes the message itself; it signs in one call, without
    // update steps.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    // Goes in as the room in the buffer and comes back as the bytes written.
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(sig), len);
}

std::string TestKey::publicRaw() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return std::string(reinterpret_cast<char*>(raw), len);
}

std::string TestKey::publicBase64() const { return base64(publicRaw()); }

std::string base64(const std::string& bytes) {
    // Four characters for each begun group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. A 64-byte signature needs 4 * 22 + 1 = 89, and the resize below cuts
    // it to 88.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
}

// The order and the separators are part of what is signed. One leading "v" is left out, so
// "v2605.9" is signed as "2605.9|..." while the manifest still says "v2605.9".
std::string signedText(const TestRelease& r) {
    std::string v = r.version;
    if (!v.empty() && v[0] == 'v') v.erase(0, 1);
    return v + "|" + r.shaLinux + "|" + r.shaWindows + "|" + r.urlLinux + "|" + r.urlWindows;
}

std::string manifestWithSignature(const TestRelease& r, const std::string& signatureBase64) {
    nlohmann::ordered_json m = {{"version", r.version},
                                {"release_notes", r.notes},
                                {"download_url_linux", r.urlLinux},
                                {"download_url_windows", r.urlWindows},
                                {"sha256_linux", r.shaLinux},
                                {"sha256_windows", r.shaWindows},
                                {"signature", signatureBase64}};
    return m.dump();
}

std::string signedManifest(const TestRelease& r, const TestKey& key) {
    return manifestWithSignature(r, base64(key.sign(signedText(r))));
}

}  // namespace mavlet::updater::test
