// The key's place in the platform's credential store: one entry per data
// directory, holding the key as 64 lower-case hex characters.
#include <cctype>
#include <cerrno>
#include <filesystem>

#include <openssl/crypto.h>

#include "applog/applog.h"
#include "crypto/crypto.h"
#include "platform/hash.h"
#include "platform/text.h"

namespace mavlet::crypto {
namespace {

// Returns -1 for a non-hex character, so both digits must be checked before they are combined.
// Either letter case is accepted on reading.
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
    // The white-space-only case has already returned, so find_last_not_of finds a character here
    // and the length cannot wrap.
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    // Exactly 64 characters keep the highest index used below, 2 * 31 + 1 = 63, inside the text.
    if (text.size() != kKeyBytes * 2) return std::nullopt;
    Key key;
    for (size_t i = 0; i < kKeyBytes; ++i) {
        const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example "af" gives 10 * 16 + 15 = 175.
        key.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return key;
}

std::string keyHex(const Key& key) {
    return hexEncode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

}  // namespace

std::string CredentialName(const std::string& dataDir) {
    std::error_code ec;
    // Resolves links in the part of the path that exists, so a directory not yet created still
    // gets a name and different spellings of one directory share it.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(dataDir, ec), ec);
    if (ec) canonical = std::filesystem::absolute(dataDir, ec).lexically_normal();
    // "/data/app/" and "/data/app" must hash alike, while the size test below leaves the root "/"
    // whole.
    std::string text = canonical.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return "encryption-key-" + platform::SHA256Hex(text).substr(0, 16);
}

Status KeyManager::storeKey(const Key& key) {
    std::string hex = keyHex(key);
    Status st = options_.credentials->Store(credential_, hex);
    // The hex text is as secret as the key, so it is wiped whether or not the store succeeded.
    OPENSSL_cleanse(hex.data(), hex.size());
    return st;
}

std::optional<Key> KeyManager::loadKey() {
    auto secret = options_.credentials->Load(credential_);
    if (!secret) {
        // A missing entry is normal on a first start and stays silent. Other failures are logged,
        // but the caller gets nullopt for both, as it does for a malformed entry.
        if (!secret.error().isNotFound()) LOGF("Keychain load skipped: %s", secret.error().message.c_str());
        return std::nullopt;
    }
    auto key = parseKeyHex(*secret);
    OPENSSL_cleanse(secret->data(), secret->size());
    return key;
}

// The pending entry holds the key's hex, a line feed and the salt's hex.
Status KeyManager::storePending(const PendingKey& pending) {
    // Key and salt share one entry so they cannot get out of step. Hex never contains a line feed,
    // so the first one found on loading is the separator.
    std::string text = keyHex(pending.key) + "\n" + pending.salt;
    Status st = options_.credentials->Store(pendingCredential_, text);
    OPENSSL_cleanse(text.data(), text.size());
    return st;
}

std::optional<KeyManager::PendingKey> KeyManager::loadPending() {
    auto secret = options_.credentials->Load(pendingCredential_);
    if (!secret) {
        if (!secret.error().isNotFound()) LOGF("Pending key load skipped: %s", secret.error().message.c_str());
        return std::nullopt;
    }
    std::optional<PendingKey> pending;
    if (const auto nl = secret->find('\n'); nl != std::string::npos) {
        if (auto key = parseKeyHex(std::string_view(*secret).substr(0, nl))) {
            pending = PendingKey{*key, secret->substr(nl + 1)};
            // Trailing white space is not part of the salt and would spoil a comparison with the
            // stored one.
            while (!pending->salt.empty() && std::isspace(static_cast<unsigned char>(pending->salt.back()))) {
                pending->salt.pop_back();
            }
        }
    }
    // The result holds its own copies by now, so the raw text can be wiped even when it did not
    // parse.
    OPENSSL_cleanse(secret->data(), secret->size());
    return pending;
}

void KeyManager::forgetPending() {
    // A failed removal is only logged, so callers cannot tell that the entry remains.
    if (Status st = options_.credentials->Delete(pendingCredential_); !st) {
        LOGF("Pending key not removed: %s", st.error().message.c_str());
    }
}

}  // namespace mavlet::crypto
