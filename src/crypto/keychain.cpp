// The key's place in the platform's credential store: one entry per data
// directory, holding the key as 64 lower-case hex characters.
#include <cerrno>
#include <filesystem>

#include <openssl/crypto.h>

#include "applog/applog.h"
#include "crypto/crypto.h"
#include "platform/hash.h"
#include "platform/text.h"

namespace mavlet::crypto {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 64 hex characters of a key, surrounding white space allowed.
std::optional<Key> parseKeyHex(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (text.size() != kKeyBytes * 2) return std::nullopt;
    Key key;
    for (size_t i = 0; i < kKeyBytes; ++i) {
        const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return key;
}

}  // namespace

std::string CredentialName(const std::string& dataDir) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(dataDir, ec), ec);
    if (ec) canonical = std::filesystem::absolute(dataDir, ec).lexically_normal();
    std::string text = canonical.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return "encryption-key-" + platform::SHA256Hex(text).substr(0, 16);
}

Status KeyManager::storeKey(const Key& key) {
    std::string hex = hexEncode(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
    Status st = options_.credentials->Store(credential_, hex);
    OPENSSL_cleanse(hex.data(), hex.size());
    return st;
}

std::optional<Key> KeyManager::loadKey() {
    auto secret = options_.credentials->Load(credential_);
    if (!secret) {
        if (!secret.error().isNotFound()) LOGF("Keychain load skipped: %s", secret.error().message.c_str());
        return std::nullopt;
    }
    auto key = parseKeyHex(*secret);
    OPENSSL_cleanse(secret->data(), secret->size());
    return key;
}

}  // namespace mavlet::crypto
