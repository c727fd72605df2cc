// The key that seals stored embeddings: AES-256-GCM with a key derived by
// PBKDF2-HMAC-SHA256 from a password (or, without one, from a random seed
// and the host name), kept in the platform's credential store so the next
// start finds it again. The key never goes into the database, a command
// line, the environment or a log.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/embedding.h"
#include "db/db.h"
#include "platform/credentials.h"
#include "platform/result.h"

namespace mavlet::crypto {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr int kPBKDF2Iterations = 100000;

// A key that wipes itself when it goes.
struct Key {
    std::array<uint8_t, kKeyBytes> bytes{};
    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key();
    bool operator==(const Key& other) const { return bytes == other.bytes; }
};

// PBKDF2-HMAC-SHA256 over the password's bytes with the salt's hex text
// itself (its characters, not the bytes they spell) as the salt.
Key DeriveKey(std::string_view password, std::string_view saltHex);

// nonce | ciphertext | tag, no associated data; a fresh nonce every time.
Result<std::string> EncryptWithKey(const Key& key, std::string_view plain);
// "ciphertext too short" below 12 bytes, else the cipher's authentication
// failure when the blob was not sealed with this key or was changed.
Result<std::string> DecryptWithKey(const Key& key, std::string_view sealed);

// The credential name of one data directory: "encryption-key-" and the first
// 16 hex characters of the SHA-256 of its canonical path, so installations
// never share a key.
std::string CredentialName(const std::string& dataDir);

struct KeyManagerOptions {
    std::string dataDir;                                     // names the credential
    std::shared_ptr<platform::CredentialStore> credentials;  // none: the platform's store
    std::function<std::string()> hostName;                   // none: gethostname()
};

class KeyManager : public ai::EmbeddingEncryptor {
public:
    KeyManager(db::DB database, KeyManagerOptions options);

    // Seals with the current key.
    Result<std::string> Encrypt(const std::string& plain) override;
    // Opens with the current key, then with the one the last password change
    // replaced (a blob sealed while that change ran).
    Result<std::string> Decrypt(const std::string& sealed) override;

    // Derives a new key (an empty password selects the automatic one) under
    // a fresh salt and re-seals every stored embedding in one transaction,
    // together with the new salt; then switches to it. The new key is kept
    // as pending beside the key file before the commit and replaces it after,
    // so a crash at any moment leaves a key that opens what the database
    // holds (see init). One change at a time. On failure nothing has changed.
    Status ChangePassword(db::Database& database, const std::string& newPassword);

    // The current key (tests compare it with the credential).
    Key currentKey() const;

private:
    friend std::shared_ptr<KeyManager> NewKeyManager(db::DB, const std::string&, KeyManagerOptions);

    struct Keys {
        Key current;
        std::optional<Key> replaced;
    };
    std::shared_ptr<const Keys> keys() const;
    void setKeys(std::shared_ptr<const Keys> keys);
    std::string automaticPassword(db::Database& database, bool createSeed);
    Status storeKey(const Key& key);
    std::optional<Key> loadKey();
    // The key of a change in flight with the salt it was derived under.
    struct PendingKey {
        Key key;
        std::string salt;
    };
    Status storePending(const PendingKey& pending);
    std::optional<PendingKey> loadPending();
    void forgetPending();
    // Settles a pending key that an interrupted change left: it becomes the
    // key when the database committed the salt it was derived under, and is
    // dropped otherwise. Returns the key to use (`kept` when nothing changed).
    std::optional<Key> finishInterruptedChange(const std::optional<Key>& kept);
    void init(const std::string& password);

    db::DB db_;
    KeyManagerOptions options_;
    std::string credential_;
    std::string pendingCredential_;
    mutable std::mutex keysMu_;
    std::shared_ptr<const Keys> keys_;
    std::mutex changeMu_;
};

// Builds the ready key manager; never fails (see the process-log lines).
std::shared_ptr<KeyManager> NewKeyManager(db::DB database, const std::string& password, KeyManagerOptions options);

}  // namespace mavlet::crypto
