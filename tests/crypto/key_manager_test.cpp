/*
 * Checks how the encryption key is derived, kept in a key file, used to seal embeddings and
 * replaced by a password change. Each test has its own key folder and database, and building a key
 * manager over them stands for one start of the program, so a second build shows what survives a
 * restart. A password change touches the stored blobs, the salt setting, the key file and the key
 * in memory, and the tests compare these afterwards because they must agree. The later tests make
 * the change fail at chosen points, through a refusing credential store or a database trigger, and
 * then look at what is left or what the next start makes of it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "ai/clip.h"
#include "ai/minilm.h"
#include "ai/ai_testkit.h"
#include "crypto/crypto.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::crypto {
namespace {

namespace fs = std::filesystem;

// Gives the lower-case hex form, the same text the key file holds, so it can be compared with that
// file or searched for in a log.
std::string hexOf(const Key& key) {
    return hexEncode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

std::vector<float> vectorOf(int n, float start) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + static_cast<float>(i) * 0.001f;
    return v;
}

// The real key files, with a key file that refuses to be replaced after a
// number of writes, or a pending key that refuses to go: what a kill at those
// moments leaves behind.
class StubbornStore : public platform::CredentialStore {
public:
    // Both faults concern names: keyName is the key file whose writes are counted, and any other
    // name is taken for the pending key.
    StubbornStore(std::shared_ptr<platform::CredentialStore> inner, std::string keyName, int keyWritesAllowed,
                  bool keepPending)
        : inner_(std::move(inner)),
          keyName_(std::move(keyName)),
          keyWrites_(keyWritesAllowed),
          keepPending_(keepPending) {}
    Result<std::string> Load(const std::string& name) override { return inner_->Load(name); }
    Status Store(const std::string& name, const std::string& secret) override {
        // The name is compared first, so writes of the pending key do not use up the count. With
        // one write allowed, the first finds 1 and passes, the second finds 0 and is refused.
        if (name == keyName_ && keyWrites_-- <= 0) return Error("key file refused", EIO);
        return inner_->Store(name, secret);
    }
    Status Delete(const std::string& name) override {
        // Refuses to delete anything but the key file itself, which leaves the pending key on disk
        // after a change has tried to clean up.
        if (keepPending_ && name != keyName_) return Error("pending key kept", EIO);
        return inner_->Delete(name);
    }

private:
    std::shared_ptr<platform::CredentialStore> inner_;
    std::string keyName_;
    // Writes of the key file still allowed; it goes on falling below zero once they are refused.
    int keyWrites_;
    bool keepPending_;
};

// Holds the key folder and the database for one test. Managers built in the same test share both,
// which is what lets one act as the restart of another.
class KeyManagerTest : public ::testing::Test {
protected:
    // Each call makes a new store object over the same folder, so managers have only the files in
    // common, as separate processes would.
    std::shared_ptr<platform::CredentialStore> store() {
        return platform::NewCredentialStore({.baseDir = keyDir.file("mavlet")});
    }
    // The host name goes into the automatic key, so it is fixed here; with the machine's real name
    // the expected keys would differ from host to host.
    KeyManagerOptions options(const std::string& dataDir = "/srv/library/data") {
        return {.dataDir = dataDir, .credentials = store(), .hostName = [] { return std::string("testhost"); }};
    }
    // The file is named after the data directory, so this must get the same directory as the
    // options of the manager under test.
    std::string keyFile(const std::string& dataDir = "/srv/library/data") {
        return keyDir.file("mavlet/" + CredentialName(dataDir));
    }
    // A key manager over a StubbornStore of the same key files.
    std::shared_ptr<KeyManager> stubbornManager(int keyWritesAllowed, bool keepPending) {
        auto opts = options();
        // Wraps the ordinary store, so whatever is not refused lands in the files a later build()
        // reads.
        opts.credentials =
            std::make_shared<StubbornStore>(store(), CredentialName(opts.dataDir), keyWritesAllowed, keepPending);
        return NewKeyManager(database.handle(), "", opts);
    }
    // Builds a key manager, returning it with what it wrote to the process log.
    std::pair<std::shared_ptr<KeyManager>, std::string> build(const std::string& password = "") {
        // GoogleTest allows one stderr capture at a time, so build() must not be called while a
        // test has its own capture open.
        testing::internal::CaptureStderr();
        auto km = NewKeyManager(database.handle(), password, options());
        return {km, testing::internal::GetCapturedStderr()};
    }
    // A missing row and a failed query both give an empty string, so a test that expects a value
    // should match its form or compare it with a known one.
    std::string setting(const std::string& key) {
        auto v = database->QueryText("SELECT value FROM settings WHERE key = ?", key);
        return v.ok() && *v ? **v : "";
    }
    // The table name is joined into the text because SQL parameters cannot stand for table names.
    // Without a row the result is empty.
    std::string blob(const char* table, int64_t media) {
        std::string out;
        (void)database->Query(
            std::string("SELECT embedding FROM ") + table + " WHERE media_id = ?",
            [&](const db::Row& r) { out = r.blob(0); }, media);
        return out;
    }
    // Stores the bytes exactly as given, which lets a test plant plain, sealed or foreign blobs.
    // The assertion leaves only this helper; the calling test runs on, though it is marked failed.
    void putBlob(const char* table, int64_t media, const std::string& bytes) {
        auto r = database->Writer().Exec(std::string("INSERT INTO ") + table + " (media_id, embedding) VALUES (?, ?)",
                                         media, db::Blob{bytes});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    // The key the credential file holds.
    Key storedKey() {
        const std::string hex = test::readFile(keyFile());
        Key key;
        // An ASSERT cannot be used in a function that returns a value, so the loop repeats the
        // length check: with a wrong length nothing is parsed and the key stays as constructed.
        // Otherwise byte i comes from digits 2i and 2i+1.
        EXPECT_EQ(hex.size(), 64u) << hex;
        for (size_t i = 0; i < kKeyBytes && hex.size() == 64; ++i) {
            key.bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        return key;
    }

    test::TempDir keyDir;
    test::AIDB database;
};

// Pins the derivation to a fixed result. If it changed, the same seed, host and salt, or the same
// password, would no longer lead to the key that sealed existing blobs. The salt goes in as its 32
// characters of text, not as decoded bytes.
TEST_F(KeyManagerTest, DerivesTheKnownKeyFromSeedHostAndSaltText) {
    const std::string seed(64, '0'), salt(32, '0');
    const std::string vector = "7005366ad08435b72226d050c3685b7a04a7e7eaa658ce6d35e5fdf57128278f";
    EXPECT_EQ(hexOf(DeriveKey(seed + "-testhost", salt)), vector);

    // Seed and salt are planted before the first build, so the manager works from them instead of
    // drawing its own; the key must then equal the one derived directly above.
    ASSERT_TRUE(
        database->Writer()
            .Exec("INSERT INTO settings (key, value) VALUES ('encryption_seed', ?), ('encryption_salt', ?)", seed, salt)
            .ok());
    auto [km, log] = build();
    EXPECT_EQ(hexOf(km->currentKey()), vector);
    EXPECT_EQ(test::readFile(keyFile()), vector) << "the key file holds the key as lower-case hex";
}

TEST_F(KeyManagerTest, SealsWithFreshNoncesAndRefusesShortOrForeignBlobs) {
    auto [km, log] = build();
    const std::string plain = "twelve bytes of plain text";
    auto a = km->Encrypt(plain), b = km->Encrypt(plain);
    ASSERT_TRUE(a.ok() && b.ok());
    // A seal adds 28 bytes, so these 26 become 54. The blob sizes in the later tests rest on the
    // same figure.
    EXPECT_EQ(a->size(), plain.size() + 28);
    EXPECT_NE(*a, *b) << "every seal draws its own nonce";
    EXPECT_EQ(*km->Decrypt(*a), plain);
    EXPECT_EQ(*km->Decrypt(*b), plain);

    std::string changed = *a;
    // Flipping a bit always changes the byte, whereas writing a fixed value might happen to match
    // it.
    changed[15] ^= 1;
    Key other = DeriveKey("other", std::string(32, '1'));
    const struct {
        std::string sealed;
        // 11 and 12 bytes lie on either side of the length check. A changed blob and one sealed
        // under another key give the same message, so callers cannot tell the two apart by it.
        const char* error;
    } refused[] = {
        {std::string(11, 'x'), "ciphertext too short"},
        {std::string(12, 'x'), "cipher: message authentication failed"},
        {changed, "cipher: message authentication failed"},
        {*EncryptWithKey(other, plain), "cipher: message authentication failed"},
    };
    for (const auto& c : refused) {
        auto opened = km->Decrypt(c.sealed);
        ASSERT_FALSE(opened.ok()) << c.sealed.size();
        EXPECT_EQ(opened.error().message, c.error) << c.sealed.size();
    }
}

TEST_F(KeyManagerTest, FirstStartDerivesAndKeepsTheKeyAndTheNextLoadsIt) {
    auto [first, firstLog] = build();
    const auto warning =
        firstLog.find("WARNING: Using auto-generated encryption key. Set a password for stronger protection.");
    const auto derived = firstLog.find("Encryption key derived");
    // Both positions are asserted before they are compared: npos is the largest size_t, so a
    // missing second message would otherwise pass as coming later.
    ASSERT_NE(warning, std::string::npos) << firstLog;
    ASSERT_NE(derived, std::string::npos) << firstLog;
    EXPECT_LT(warning, derived);
    EXPECT_TRUE(std::regex_match(setting("encryption_seed"), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(setting("encryption_salt"), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(CredentialName("/srv/library/data"), std::regex("encryption-key-[0-9a-f]{16}")));
    // The key lies in this file as plain hex, so only its owner may read it, and only the owner
    // may enter the folder.
    EXPECT_EQ(test::modeOf(keyFile()), 0600);
    EXPECT_EQ(test::modeOf(keyDir.file("mavlet")), 0700);
    EXPECT_EQ(storedKey(), first->currentKey());
    EXPECT_EQ(firstLog.find(hexOf(first->currentKey())), std::string::npos) << "the key is never logged";

    // Taken before the second start, which must not draw new values: the kept key would then no
    // longer match what the settings derive.
    const std::string seed = setting("encryption_seed"), salt = setting("encryption_salt");
    auto [second, secondLog] = build();
    EXPECT_NE(secondLog.find("Encryption key loaded from OS keychain"), std::string::npos) << secondLog;
    EXPECT_EQ(secondLog.find("Encryption key derived"), std::string::npos);
    EXPECT_EQ(second->currentKey(), first->currentKey());
    EXPECT_EQ(setting("encryption_seed"), seed);
    EXPECT_EQ(setting("encryption_salt"), salt);
}

TEST_F(KeyManagerTest, EachDataDirectoryHasItsOwnKeyFile) {
    EXPECT_NE(CredentialName("/srv/a/data"), CredentialName("/srv/b/data"));
    // Dropping "." and the trailing slash gives the same path, so another spelling of the
    // directory still finds its key.
    EXPECT_EQ(CredentialName("/srv/a/data"), CredentialName("/srv/a/./data/")) << "the canonical path names it";
    auto [km, log] = build();
    testing::internal::CaptureStderr();
    // The log is checked and not the key: this manager uses the same database and host name, so it
    // derives the same key as the first and a comparison would prove nothing. The capture is done
    // by hand because build() takes no data directory.
    auto elsewhere = NewKeyManager(database.handle(), "", options("/srv/other/data"));
    const std::string otherLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(otherLog.find("Encryption key derived"), std::string::npos) << "no key of another installation is taken";
    EXPECT_TRUE(test::exists(keyFile("/srv/other/data")));
}

TEST_F(KeyManagerTest, AKeyFileThatCannotBeWrittenIsLoggedAndTheKeyStillWorks) {
    // A folder cannot be replaced by a file even by root, whom permission bits would not stop, so
    // the write fails whoever runs the test.
    fs::create_directories(keyFile());  // a folder where the key file belongs
    auto [km, log] = build();
    EXPECT_NE(log.find("Keychain store skipped: "), std::string::npos) << log;
    EXPECT_NE(log.find("Encryption key derived"), std::string::npos) << log;
    // Without a key file the key lives in memory and sealing goes on; the failed write costs a log
    // line, not the start.
    auto sealed = km->Encrypt("x");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*km->Decrypt(*sealed), "x");
}

TEST_F(KeyManagerTest, StoredBlobsOpenUnderTheKeyFilesKey) {
    auto [km, log] = build();
    const int64_t media = database.addMedia("a.jpg");
    const auto clip = vectorOf(ai::kCLIPDim, 0.25f), minilm = vectorOf(ai::kMiniLMDim, -0.5f);
    ASSERT_TRUE(ai::StoreEmbedding(*database, km.get(), media, {clip, ai::Origin::Server}).ok());
    ASSERT_TRUE(ai::StoreMiniLMEmbedding(*database, km.get(), media, {minilm, ai::Origin::Server}).ok());
    const std::string clipBlob = blob("clip_embeddings", media), minilmBlob = blob("minilm_embeddings", media);
    // 2076 is 2048 bytes of floats plus the 28 of the seal, and 1564 is 1536 plus 28.
    EXPECT_EQ(clipBlob.size(), 2076u);
    EXPECT_EQ(minilmBlob.size(), 1564u);
    // Opened with the key read from disk and not through the manager, which shows that the file
    // alone is enough to recover the blobs.
    EXPECT_EQ(*DecryptWithKey(storedKey(), clipBlob), ai::EmbeddingToBlob(clip));
    EXPECT_EQ(*DecryptWithKey(storedKey(), minilmBlob), ai::EmbeddingToBlob(minilm));
    EXPECT_EQ(ai::LoadEmbedding(*database, km.get(), media)->values, clip);
}

// Covers three kinds of stored blob in one change: plain ones are sealed, those under the current
// key are sealed again, and one that is neither loses its row.
TEST_F(KeyManagerTest, APasswordChangeResealsPlainAndSealedBlobsAndDropsForeignOnes) {
    auto [km, log] = build();
    const int64_t plainMedia = database.addMedia("plain.jpg"), sealedMedia = database.addMedia("sealed.jpg"),
                  foreignMedia = database.addMedia("foreign.jpg");
    const std::string plainClip = ai::EmbeddingToBlob(vectorOf(ai::kCLIPDim, 1));
    const std::string minilm = ai::EmbeddingToBlob(vectorOf(ai::kMiniLMDim, 2));
    const Key foreignKey = DeriveKey("someone else", std::string(32, 'f'));
    putBlob("clip_embeddings", plainMedia, plainClip);
    putBlob("minilm_embeddings", sealedMedia, *km->Encrypt(minilm));
    // 2076 bytes sealed: the size of a sealed CLIP blob, itself sealed again.
    putBlob("clip_embeddings", foreignMedia, *EncryptWithKey(foreignKey, ai::EmbeddingToBlob(vectorOf(519, 5))));
    // 519 floats take 2076 bytes, and sealing adds 28, giving 2104. That is neither the 2048 bytes
    // of a plain CLIP vector nor the 2076 of a sealed one.
    ASSERT_EQ(blob("clip_embeddings", foreignMedia).size(), 2104u);
    const Key before = km->currentKey();
    const std::string saltBefore = setting("encryption_salt");

    testing::internal::CaptureStderr();
    Status st = km->ChangePassword(*database, "correct horse");
    const std::string changeLog = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error().message;
    // The plain blob is first tried as sealed, and that failure is logged with its media id. It
    // does not stop the change: the bytes are then taken as they are and sealed.
    EXPECT_NE(changeLog.find(strprintf("ChangePassword: media %lld clip embedding decryption failed (treating as "
                                       "unencrypted): cipher: message authentication failed",
                                       static_cast<long long>(plainMedia))),
              std::string::npos)
        << changeLog;
    EXPECT_NE(changeLog.find("Encryption password changed, all embeddings re-encrypted"), std::string::npos);
    EXPECT_NE(setting("encryption_salt"), saltBefore);
    // A password key depends on the password and the salt alone; unlike the automatic key it takes
    // in neither the seed nor the host name.
    EXPECT_EQ(DeriveKey("correct horse", setting("encryption_salt")), km->currentKey());
    EXPECT_FALSE(km->currentKey() == before);

    auto [restarted, restartLog] = build();
    // build() passes no password, so the key cannot have been derived again; it has to come from
    // the file.
    EXPECT_EQ(restarted->currentKey(), km->currentKey()) << "the next start takes the new key from the key file";
    EXPECT_EQ(*DecryptWithKey(restarted->currentKey(), blob("clip_embeddings", plainMedia)), plainClip);
    EXPECT_EQ(*DecryptWithKey(restarted->currentKey(), blob("minilm_embeddings", sealedMedia)), minilm);
    EXPECT_EQ(database.count("SELECT COUNT(*) FROM clip_embeddings WHERE media_id = " + std::to_string(foreignMedia)),
              0);

    // A blob sealed under the replaced key while the change ran still opens.
    EXPECT_EQ(*km->Decrypt(*EncryptWithKey(before, "late")), "late");
}

TEST_F(KeyManagerTest, AnEmptyPasswordReturnsToTheAutomaticKeyUnderAFreshSalt) {
    auto [km, log] = build();
    // Sets a password first, so that the empty one below has something to return from.
    ASSERT_TRUE(km->ChangePassword(*database, "secret").ok());
    const std::string salt = setting("encryption_salt");
    ASSERT_TRUE(km->ChangePassword(*database, "").ok()) << "also with nothing stored";
    EXPECT_NE(setting("encryption_salt"), salt);
    // The seed stays in the settings through password changes, so the automatic key can be derived
    // again, now with the new salt.
    EXPECT_EQ(km->currentKey(), DeriveKey(setting("encryption_seed") + "-testhost", setting("encryption_salt")));
    EXPECT_EQ(storedKey(), km->currentKey());
}

TEST_F(KeyManagerTest, AKeyFileThatCannotBeWrittenChangesNothing) {
    auto [km, log] = build();
    const int64_t media = database.addMedia("a.jpg");
    putBlob("clip_embeddings", media, *km->Encrypt(ai::EmbeddingToBlob(vectorOf(ai::kCLIPDim, 3))));
    const std::string sealed = blob("clip_embeddings", media), salt = setting("encryption_salt");
    const Key before = km->currentKey();
    // The manager already has its key in memory, so turning the file into a folder now affects
    // only the write that the change attempts.
    fs::remove(keyFile());
    fs::create_directories(keyFile());

    Status st = km->ChangePassword(*database, "new");
    ASSERT_FALSE(st.ok());
    // The change has to fail before anything is committed. Had the blobs been sealed again first,
    // the new key would exist in memory alone and be lost at the next start.
    EXPECT_NE(st.error().message.find("store key: "), std::string::npos) << st.error().message;
    EXPECT_EQ(blob("clip_embeddings", media), sealed);
    EXPECT_EQ(setting("encryption_salt"), salt);
    EXPECT_EQ(km->currentKey(), before);
    EXPECT_TRUE(fs::is_directory(keyFile()));
}

TEST_F(KeyManagerTest, AFailedCommitPutsThePreviousKeyFileBack) {
    // The manager is built before the trigger exists, because the first start inserts a salt too
    // and would fail to commit.
    auto [km, log] = build();
    const Key before = km->currentKey();
    const std::string salt = setting("encryption_salt");
    // A deferred foreign-key violation lets every statement pass and the commit fail.
    ASSERT_TRUE(
        database
            ->ExecScript(
                "CREATE TABLE commit_breaker (media_id INTEGER REFERENCES media(id) DEFERRABLE INITIALLY DEFERRED);"
                "CREATE TRIGGER break_commit AFTER INSERT ON settings WHEN new.key = 'encryption_salt' "
                "BEGIN INSERT INTO commit_breaker VALUES (424242); END;")
            .ok());

    // The trigger adds a row naming media 424242, which does not exist. The foreign key is
    // deferred, so SQLite reports it at the commit, after the new salt and blobs have been written
    // in the transaction.
    Status st = km->ChangePassword(*database, "never kept");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(storedKey(), before) << "the key file holds the key still in use";
    EXPECT_EQ(km->currentKey(), before);
    EXPECT_EQ(setting("encryption_salt"), salt);
}

}  // namespace
}  // namespace mavlet::crypto

namespace mavlet::crypto {
namespace {

// A change whose key file was not replaced after the commit (as when a kill
// comes right after it): the next start takes the pending key.
TEST_F(KeyManagerTest, APendingKeyOfACommittedChangeBecomesTheKeyAtTheNextStart) {
    // An ordinary manager creates the key file and seals one blob, so the interrupted change below
    // starts from a normal installation.
    auto [km, log] = build();
    const int64_t media = database.addMedia("a.jpg");
    const std::string plain = ai::EmbeddingToBlob(vectorOf(ai::kCLIPDim, 1));
    putBlob("clip_embeddings", media, *km->Encrypt(plain));
    const Key before = km->currentKey();
    // One write proves the key file replaceable; the one after the commit fails.
    auto stubborn = stubbornManager(1, false);
    // The change succeeds although the last key write is refused: the database is committed under
    // the new key, and the pending file holds that key for the next start.
    ASSERT_TRUE(stubborn->ChangePassword(*database, "new").ok());
    // The one permitted write has already happened, so it cannot have put the new key there; until
    // the commit the file has to match the database.
    ASSERT_EQ(storedKey(), before) << "the key file still holds the old key";
    ASSERT_TRUE(test::exists(keyFile() + ".pending"));

    // Uses the ordinary store again, so nothing now prevents the key file from being replaced and
    // the pending one removed.
    auto [next, nextLog] = build();
    EXPECT_NE(nextLog.find("Finished an interrupted password change"), std::string::npos) << nextLog;
    EXPECT_EQ(next->currentKey(), stubborn->currentKey());
    EXPECT_EQ(storedKey(), next->currentKey());
    EXPECT_EQ(*DecryptWithKey(storedKey(), blob("clip_embeddings", media)), plain);
    // Counting the folder's entries also catches leftovers under names this test does not know.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(keyDir.file("mavlet"))) ++files;
    EXPECT_EQ(files, 1u) << "the pending key is gone";
}

// A change whose commit never happened (as when a kill comes before it) left
// its pending key: the next start drops it and keeps the key in use.
TEST_F(KeyManagerTest, APendingKeyOfAChangeThatNeverCommittedIsDropped) {
    auto [km, log] = build();
    const int64_t media = database.addMedia("a.jpg");
    const std::string plain = ai::EmbeddingToBlob(vectorOf(ai::kCLIPDim, 2));
    putBlob("clip_embeddings", media, *km->Encrypt(plain));
    const Key before = km->currentKey();
    // Makes the commit fail through a deferred foreign key, so the salt and the blob go back to
    // their state under the old key.
    ASSERT_TRUE(
        database
            ->ExecScript(
                "CREATE TABLE commit_breaker (media_id INTEGER REFERENCES media(id) DEFERRABLE INITIALLY DEFERRED);"
                "CREATE TRIGGER break_commit AFTER INSERT ON settings WHEN new.key = 'encryption_salt' "
                "BEGIN INSERT INTO commit_breaker VALUES (424242); END;")
            .ok());
    // Nine key writes are more than the change needs, so the commit is what fails. Keeping the
    // pending key blocks the clean-up that would normally follow.
    auto stubborn = stubbornManager(9, true);
    ASSERT_FALSE(stubborn->ChangePassword(*database, "never kept").ok());
    ASSERT_TRUE(test::exists(keyFile() + ".pending"));

    // Pending and current key both exist here, as in the test before, but the database still
    // belongs to the current one. Taking the pending key would leave the stored blob impossible to
    // open.
    auto [next, nextLog] = build();
    EXPECT_NE(nextLog.find("Dropped the key of an interrupted password change"), std::string::npos) << nextLog;
    EXPECT_EQ(next->currentKey(), before);
    EXPECT_EQ(storedKey(), before);
    EXPECT_FALSE(test::exists(keyFile() + ".pending"));
    EXPECT_EQ(*DecryptWithKey(storedKey(), blob("clip_embeddings", media)), plain);
}

TEST_F(KeyManagerTest, ASuccessfulChangeLeavesOnlyTheKeyFile) {
    auto [km, log] = build();
    ASSERT_TRUE(km->ChangePassword(*database, "secret").ok());
    EXPECT_EQ(storedKey(), km->currentKey());
    // A pending key means an unfinished change to the next start, so a completed one must not
    // leave it behind.
    EXPECT_FALSE(test::exists(keyFile() + ".pending"));
}

}  // namespace
}  // namespace mavlet::crypto
