/*
 * Seals and opens blobs with AES-256-GCM and looks after the key they are sealed under. The key is
 * derived from a password and a stored salt, kept in the credential store and published in memory
 * as an immutable Keys snapshot. NewKeyManager builds the manager and runs init, which must come
 * before the first Encrypt or Decrypt. ChangePassword reseals the embedding tables under a new
 * key, using a pending credential so that a stop at any step can be sorted out by init at the next
 * start.
 */
#include "crypto/crypto.h"

#include <memory>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "applog/applog.h"
#include "db/settings.h"
#include "db/writer.h"
#include "platform/crash_point.h"
#include "platform/random.h"
#include "platform/text.h"

namespace mavlet::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

constexpr const char* kAuthFailed = "cipher: message authentication failed";

// The embedding tables with the length of their plain (never sealed) blobs.
struct EmbeddingTable {
    const char* label;
    size_t plainBytes;
    const char* select;
    const char* update;
    const char* remove;
};
// ChangePassword relies on the column and parameter order: select yields the id, then the blob,
// while update takes the blob, then the id.
constexpr EmbeddingTable kTables[] = {
    {"clip", ai::kCLIPDim * 4, "SELECT media_id, embedding FROM clip_embeddings",
     "UPDATE clip_embeddings SET embedding = ? WHERE media_id = ?", "DELETE FROM clip_embeddings WHERE media_id = ?"},
    {"minilm", ai::kMiniLMDim * 4, "SELECT media_id, embedding FROM minilm_embeddings",
     "UPDATE minilm_embeddings SET embedding = ? WHERE media_id = ?",
     "DELETE FROM minilm_embeddings WHERE media_id = ?"},
};

// OPENSSL_cleanse is used because a plain memset before clear() could be optimised away.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Wipes a text (a password, a key in hex) when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { wipe(text); }
};

// Returns null on failure. The order matters: the cipher is chosen first, then the nonce length,
// and only then are key and nonce loaded, as the nonce is read at the length set by then.
CipherCtx gcmContext(const Key& key, const unsigned char* nonce, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return ctx;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
        ctx.reset();
    }
    return ctx;
}

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string systemHostName() {
    char name[256] = {};
    // The last byte stays out of reach, so the name ends in a zero even if it was cut to fit.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace

Key::~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// The salt goes in as its hex characters, not decoded to bytes. Decoding it would give a different
// key for the same password and salt.
Key DeriveKey(std::string_view password, std::string_view saltHex) {
    Key key;
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytesOf(saltHex),
                      static_cast<int>(saltHex.size()), kPBKDF2Iterations, EVP_sha256(), kKeyBytes, key.bytes.data());
    return key;
}

// The result is nonce, ciphertext, tag in one string. GCM does not pad, so it is longer than the
// plain text by exactly kNonceBytes + kTagBytes, and an empty text still yields that much.
Result<std::string> EncryptWithKey(const Key& key, std::string_view plain) {
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    // Drawn anew for each call, straight into the front of the output: repeating a nonce under one
    // key breaks GCM.
    if (RAND_bytes(bytesOf(out), kNonceBytes) != 1) return Error("random source failed");
    CipherCtx ctx = gcmContext(key, bytesOf(out), true);
    if (!ctx) return Error("cipher set-up failed");
    int len = 0, tail = 0;
    unsigned char* body = bytesOf(out) + kNonceBytes;
    // The tag exists only after the final step, so it is fetched last, into the space behind the
    // ciphertext.
    if (EVP_EncryptUpdate(ctx.get(), body, &len, bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1) {
        return Error("cipher failed");
    }
    return out;
}

Result<std::string> DecryptWithKey(const Key& key, std::string_view sealed) {
    if (sealed.size() < kNonceBytes) return Error("ciphertext too short");
    if (sealed.size() < kNonceBytes + kTagBytes) return Error(kAuthFailed);
    const size_t bodyBytes = sealed.size() - kNonceBytes - kTagBytes;
    CipherCtx ctx = gcmContext(key, bytesOf(sealed), false);
    if (!ctx) return Error("cipher set-up failed");
    std::string plain(bodyBytes, '\0');
    // A copy, because the OpenSSL control call takes a non-const pointer.
    std::string tag(sealed.substr(kNonceBytes + bodyBytes));
    int len = 0, tail = 0;
    // EVP_DecryptUpdate already writes plain text before anything is verified; the tag is checked
    // in the final step. That is why a failure wipes the buffer instead of just returning.
    const bool opened = EVP_DecryptUpdate(ctx.get(), bytesOf(plain), &len, bytesOf(sealed) + kNonceBytes,
                                          static_cast<int>(bodyBytes)) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, bytesOf(tag)) == 1 &&
                        EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain) + len, &tail) == 1;
    if (!opened) {
        wipe(plain);
        return Error(kAuthFailed);
    }
    return plain;
}

KeyManager::KeyManager(db::DB database, KeyManagerOptions options)
    : db_(std::move(database)), options_(std::move(options)) {
    if (!options_.hostName) options_.hostName = systemHostName;
    if (!options_.credentials) {
        options_.credentials =
            platform::NewCredentialStore({.warn = [](const std::string& line) { LOGF("%s", line.c_str()); }});
    }
    credential_ = CredentialName(options_.dataDir);
    pendingCredential_ = credential_ + ".pending";
    // Keeps keys() from returning null before init publishes the real key.
    keys_ = std::make_shared<const Keys>();
}

// The caller's shared_ptr keeps its snapshot alive, so a password change in between cannot take
// the key away in mid-use.
std::shared_ptr<const KeyManager::Keys> KeyManager::keys() const {
    std::lock_guard lock(keysMu_);
    return keys_;
}

void KeyManager::setKeys(std::shared_ptr<const Keys> keys) {
    std::lock_guard lock(keysMu_);
    keys_ = std::move(keys);
}

Key KeyManager::currentKey() const { return keys()->current; }

Result<std::string> KeyManager::Encrypt(const std::string& plain) { return EncryptWithKey(keys()->current, plain); }

// Both attempts use one snapshot. The replaced key opens blobs that were read before a password
// change and are decrypted after it; if both fail, the error reported is that of the current key.
Result<std::string> KeyManager::Decrypt(const std::string& sealed) {
    auto keys = this->keys();
    auto plain = DecryptWithKey(keys->current, sealed);
    if (plain || !keys->replaced) return plain;
    if (auto older = DecryptWithKey(*keys->replaced, sealed)) return older;
    return plain;
}

// seed "-" host name; with createSeed a missing seed is drawn and stored.
std::string KeyManager::automaticPassword(db::Database& database, bool createSeed) {
    const std::string host = options_.hostName();
    std::string seed;
    // Two levels: a false `stored` is a failed read, an empty `*stored` a setting that does not
    // exist.
    auto stored = readSetting(database, "encryption_seed");
    if (stored && *stored) seed = **stored;
    if (seed.empty() && createSeed) {
        seed = platform::RandomHex(32);
        // A failed read may hide a stored seed: that one is never replaced.
        // Unstored, the key holds through the keychain copy alone.
        if (stored) {
            if (Status st = db::writeSetting(database, "encryption_seed", seed); !st)
                LOGF("WARNING: encryption seed not stored: %s", st.error().message.c_str());
        }
    }
    std::string password = seed + "-" + host;
    wipe(seed);
    return password;
}

void KeyManager::init(const std::string& password) {
    WipedText secret{password};
    if (secret.text.empty()) {
        secret.text = automaticPassword(*db_, true);
        LOGF("WARNING: Using auto-generated encryption key. Set a password for stronger protection.");
    }
    std::string salt;
    if (auto stored = readSetting(*db_, "encryption_salt"); stored && *stored) salt = **stored;
    if (salt.empty()) {
        salt = platform::RandomHex(16);
        // As with the seed: unstored, the key holds through the keychain copy alone.
        if (Status st = db::writeSetting(*db_, "encryption_salt", salt); !st)
            LOGF("WARNING: encryption salt not stored: %s", st.error().message.c_str());
    }
    // A key from the credential store takes precedence over the password given; deriving one is
    // left for when none is found.
    if (auto kept = finishInterruptedChange(loadKey())) {
        setKeys(std::make_shared<const Keys>(Keys{*kept, std::nullopt}));
        LOGF("Encryption key loaded from OS keychain");
        return;
    }
    Key key = DeriveKey(secret.text, salt);
    // Not fatal: with the salt stored, the same password derives the same key at the next start.
    if (Status st = storeKey(key); !st) LOGF("Keychain store skipped: %s", st.error().message.c_str());
    setKeys(std::make_shared<const Keys>(Keys{key, std::nullopt}));
    LOGF("Encryption key derived");
}

// Decides by the salt whether the change was committed, since ChangePassword writes it in the
// transaction that reseals the blobs. With pending salt "aa", a stored "aa" means the blobs need
// the pending key, and a stored "bb" means they still need the kept one.
std::optional<Key> KeyManager::finishInterruptedChange(const std::optional<Key>& kept) {
    auto pending = loadPending();
    if (!pending) return kept;
    auto salt = readSetting(*db_, "encryption_salt");
    if (!salt) {
        // Decided at a start that can read the salt; the pending key stays.
        LOGF("Pending encryption key left undecided: %s", salt.error().message.c_str());
        return kept;
    }
    if (!*salt || **salt != pending->salt) {
        // The change never committed: the database still holds the old blobs.
        forgetPending();
        LOGF("Dropped the key of an interrupted password change");
        return kept;
    }
    // Store first, forget second: a stop between the two leaves the same key in both places, and
    // the next start simply repeats this step.
    if (Status st = storeKey(pending->key); !st) {
        LOGF("Keychain store skipped: %s", st.error().message.c_str());
        return pending->key;
    }
    forgetPending();
    LOGF("Finished an interrupted password change");
    return pending->key;
}

// Runs one change at a time under changeMu_; keysMu_ is taken only for moments, so Encrypt and
// Decrypt keep working meanwhile. A failure up to the commit returns an error with the old key
// still in use.
Status KeyManager::ChangePassword(db::Database& database, const std::string& newPassword) {
    std::lock_guard one(changeMu_);
    const auto old = keys();
    WipedText secret{newPassword};
    if (secret.text.empty()) secret.text = automaticPassword(database, false);
    const std::string salt = platform::RandomHex(16);
    const Key fresh = DeriveKey(secret.text, salt);

    // The key file must be replaceable before anything changes: rewriting it
    // with the key in use proves that and changes nothing.
    if (Status writable = storeKey(old->current); !writable) return writable.error().wrap("store key");
    // Must precede the transaction: once that commits, the main credential still holds the old
    // key, which no longer opens the stored blobs.
    if (Status kept = storePending({fresh, salt}); !kept) return kept.error().wrap("store key");
    platform::CrashPoint("key-change:pending-stored");

    int64_t removed = 0;
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        for (const auto& table : kTables) {
            // Collected first, so the query is finished before the same table is updated and
            // deleted from.
            std::vector<std::pair<int64_t, std::string>> rows;
            Status read = conn.Query(table.select, [&](const db::Row& r) { rows.emplace_back(r.int64(0), r.blob(1)); });
            if (!read) return read.error().wrap(std::string("read ") + table.label + " embeddings");
            for (auto& [mediaID, stored] : rows) {
                // Still tries the old keys, because the fresh one is published only after the
                // commit.
                auto plain = Decrypt(stored);
                // The length tells the two failures apart. With 512 dimensions, say, a plain blob
                // has 2048 bytes and a sealed one is longer by nonce and tag: 2048 bytes that do
                // not decrypt are sealed as they stand, any other length is removed.
                if (!plain && stored.size() != table.plainBytes) {
                    // Sealed under a key that is gone: unreadable for good, and
                    // derived data that the AI jobs compute again.
                    if (auto r = conn.Exec(table.remove, mediaID); !r) return r.error();
                    ++removed;
                    continue;
                }
                if (!plain) {
                    LOGF("ChangePassword: media %lld %s embedding decryption failed (treating as unencrypted): %s",
                         static_cast<long long>(mediaID), table.label, plain.error().message.c_str());
                }
                auto sealed = EncryptWithKey(fresh, plain ? *plain : stored);
                if (plain) wipe(*plain);
                if (!sealed) return sealed.error();
                if (auto r = conn.Exec(table.update, db::Blob{std::move(*sealed)}, mediaID); !r) return r.error();
            }
            platform::CrashPoint("key-change:resealed");
        }
        // In the same transaction as the blobs, so that the stored salt always tells which key
        // they belong to.
        return db::writeSetting(conn, "encryption_salt", salt);
    });
    if (!st) {
        forgetPending();
        return st;
    }
    platform::CrashPoint("key-change:committed");
    // From here on the database holds only blobs of the new key. Should the
    // key file refuse it now, the pending key stays and the next start
    // takes it, because the salt it was derived under is the stored one.
    if (Status replaced = storeKey(fresh); !replaced) {
        LOGF("ChangePassword: the key file keeps the previous key until the next start: %s",
             replaced.error().message.c_str());
    } else {
        platform::CrashPoint("key-change:key-replaced");
        forgetPending();
    }
    // Done even if the credential could not be replaced, as the database already needs the fresh
    // key. Only one earlier key is carried along; the next change drops it.
    setKeys(std::make_shared<const Keys>(Keys{fresh, old->current}));
    if (removed > 0) {
        LOGF("ChangePassword: %lld embeddings sealed under an unknown key were removed (they are computed again)",
             static_cast<long long>(removed));
    }
    LOGF("Encryption password changed, all embeddings re-encrypted");
    return OkStatus();
}

std::shared_ptr<KeyManager> NewKeyManager(db::DB database, const std::string& password, KeyManagerOptions options) {
    auto manager = std::make_shared<KeyManager>(std::move(database), std::move(options));
    // Runs before the pointer is handed out, so no caller meets a manager without its key.
    manager->init(password);
    return manager;
}

}  // namespace mavlet::crypto
