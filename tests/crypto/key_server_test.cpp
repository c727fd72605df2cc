// The key manager inside the real binary: the first start derives and keeps
// the key, the password route re-seals what is stored, and a restart opens
// it again with the key from the key file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "../http/http_client.h"
#include "ai/embedding.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "db/writer.h"
#include "platform/text.h"
#include "support/proc_files.h"
#include "support/server_database.h"
#include "support/server_process.h"

namespace mavlet::crypto {
namespace {

namespace fs = std::filesystem;

// Each test runs against its own server process, started in SetUp and asked to exit in TearDown.
// The tests reach it three ways: over HTTP with post(), through the key file on disk, and through
// a second database connection from db().
class KeyServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.stderrText(); }
    // The test's own connection closes before the server is told to exit. It is null when the test
    // did not call db().
    void TearDown() override {
        if (database) database->Close();
        stop();
    }
    // A server that is not running is left alone, so TearDown may call this after a failed start.
    // Exit code 0 is part of the check: a server killed by the signal instead of shutting down
    // fails the test.
    void stop() {
        if (!server.running()) return;
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 0);
    }
    void restart() {
        stop();
        ASSERT_TRUE(server.start()) << server.stderrText();
    }
    // Port and token are read at the time of the call, so a request made after restart() goes to
    // the new process.
    std::optional<http::test::Response> post(const std::string& target, const std::string& body) {
        return http::test::request(server.port(), "POST", target,
                                   {"Authorization: Bearer " + server.token(), "Content-Type: application/json"}, body);
    }

    std::string keyFolder() const { return server.homeDir() + "/.config/mavlet"; }
    // The name depends on the data directory, so a restart on the same directory looks for the
    // same file.
    std::string keyFile() const { return keyFolder() + "/" + CredentialName(server.dataDir()); }
    // Reads the file anew on each call, so a test that needs the old key must take it before
    // changing the password.
    Key storedKey() {
        const std::string hex = test::readFile(keyFile());
        Key key;
        EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{64}"))) << hex;
        // Two hex digits make one byte: byte 1 comes from characters 2 and 3, and "0a" gives 10.
        // Text of another length skips the loop, so substr cannot run past its end.
        for (size_t i = 0; i < kKeyBytes && hex.size() == 64; ++i) {
            key.bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        return key;
    }
    static std::string hexOf(const Key& key) {
        return hexEncode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeyBytes));
    }

    // Opens on first use and keeps the connection, which then also serves later calls after a
    // restart.
    db::Database& db() {
        if (!database) database = mavlet::test::openServerDatabase(server);
        return *database;
    }
    // The first eight characters of the name become the chiffre, so "PLAIN001.jpg" is stored under
    // "PLAIN001". A failed insert marks the test as failed and returns 0.
    int64_t addMedia(const std::string& name) {
        auto r =
            db().Writer().Exec("INSERT INTO media (chiffre, original_name, media_type, path) VALUES (?, ?, 'photo', ?)",
                               name.substr(0, 8), name, name);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }
    void putBlob(const char* table, int64_t media, const std::string& bytes) {
        // A table name cannot be a bound parameter, so it is joined into the text; the id and the
        // bytes are bound.
        auto r = db().Writer().Exec(std::string("INSERT INTO ") + table + " (media_id, embedding) VALUES (?, ?)", media,
                                    db::Blob{bytes});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    // Stays empty when no row matches, which is how a test sees that an embedding was deleted.
    std::optional<std::string> blob(const char* table, int64_t media) {
        std::optional<std::string> out;
        (void)db().Query(
            std::string("SELECT embedding FROM ") + table + " WHERE media_id = ?",
            [&](const db::Row& r) { out = r.blob(0); }, media);
        return out;
    }
    // A failed query and an absent value both come back as "", which the hex patterns in the first
    // test do not match.
    std::string setting(const std::string& key) {
        auto v = db().QueryText("SELECT value FROM settings WHERE key = ?", key);
        return v.ok() && *v ? **v : "";
    }

    test::ServerProcess server;
    // Declared after the server, so it is destroyed before it.
    db::DB database;
};

// Values fall by 0.01 from the start: floats(3, 1) holds 1, 0.99 and 0.98. Different starts keep
// the test blobs distinguishable.
std::string floats(int n, float start) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start - static_cast<float>(i) / 100.0f;
    return ai::EmbeddingToBlob(v);
}

// Every command line and environment of the machine's processes.
std::string everyProcessText() {
    std::string all;
    for (const pid_t pid : test::processIds()) {
        // The newline keeps the end of one text and the start of the next from joining into a
        // false match.
        for (const char* part : {"cmdline", "environ"}) all += test::readProcFile(pid, part) + "\n";
    }
    return all;
}

TEST_F(KeyServerTest, TheFirstStartDerivesTheKeyAndARestartLoadsIt) {
    const std::string log = server.stderrText();
    const auto warning =
        log.find("WARNING: Using auto-generated encryption key. Set a password for stronger protection.");
    ASSERT_NE(warning, std::string::npos) << log;
    EXPECT_LT(warning, log.find("Encryption key derived"));
    EXPECT_EQ(test::modeOf(keyFile()), 0600);
    EXPECT_EQ(test::modeOf(keyFolder()), 0700);
    // 64 hex digits are a 32-byte seed, and 32 digits a 16-byte salt.
    EXPECT_TRUE(std::regex_match(setting("encryption_seed"), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(setting("encryption_salt"), std::regex("[0-9a-f]{32}")));
    const Key key = storedKey();
    // The key may appear in its hex form neither in the log nor in the database file.
    EXPECT_EQ(log.find(hexOf(key)), std::string::npos);
    EXPECT_EQ(test::readFile(server.dataDir() + "/mavlet.db").find(hexOf(key)), std::string::npos);

    restart();
    EXPECT_NE(server.stderrText().find("Encryption key loaded from OS keychain"), std::string::npos)
        << server.stderrText();
    // The first run logged a derivation, so this needs stderrText() to cover just the new run.
    EXPECT_EQ(server.stderrText().find("Encryption key derived"), std::string::npos);
    EXPECT_EQ(storedKey(), key);
}

TEST_F(KeyServerTest, APasswordChangeResealsWhatOpensAndARestartOpensItAgain) {
    // Taken first, because the password change overwrites the key file.
    const Key original = storedKey();
    const int64_t plain = addMedia("PLAIN001.jpg"), sealed = addMedia("SEALED01.jpg"),
                  foreign = addMedia("FOREIGN1.jpg");
    const std::string plainClip = floats(ai::kCLIPDim, 1), minilm = floats(ai::kMiniLMDim, 2);
    putBlob("clip_embeddings", plain, plainClip);
    putBlob("minilm_embeddings", sealed, *EncryptWithKey(original, minilm));
    // Sealed under a key the server does not have. 519 floats take 2076 bytes and sealing adds 28,
    // which gives the 2104 checked below; the 1564 of the other blob are 384 floats plus the same
    // 28.
    putBlob("clip_embeddings", foreign, *EncryptWithKey(DeriveKey("elsewhere", std::string(32, 'a')), floats(519, 3)));
    ASSERT_EQ(blob("minilm_embeddings", sealed)->size(), 1564u);
    ASSERT_EQ(blob("clip_embeddings", foreign)->size(), 2104u);
    const std::string salt = setting("encryption_salt");

    auto broken = post("/api/encryption/change-password", "{not json");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 400);
    EXPECT_EQ(broken->body, "invalid json\n");
    EXPECT_EQ(setting("encryption_salt"), salt) << "nothing re-sealed";

    auto changed = post("/api/encryption/change-password", R"({"new_password":"correct horse battery"})");
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->status, 200) << changed->body;
    EXPECT_EQ(changed->body, "{\"status\":\"password_changed\"}\n");
    const Key fresh = storedKey();
    EXPECT_FALSE(fresh == original);
    // The salt is read again after the change, since the new key must follow from the password and
    // the salt now stored.
    EXPECT_EQ(fresh, DeriveKey("correct horse battery", setting("encryption_salt")));
    // Taken while the server still runs, to catch a key handed to a process as an argument or
    // environment variable.
    const std::string processes = everyProcessText();
    for (const Key* k : {&original, &fresh}) EXPECT_EQ(processes.find(hexOf(*k)), std::string::npos);

    restart();
    EXPECT_NE(server.stderrText().find("Encryption key loaded from OS keychain"), std::string::npos);
    EXPECT_EQ(storedKey(), fresh);
    // The row stored as plain floats must now open under the new key, so the change seals what was
    // unsealed as well.
    EXPECT_EQ(*DecryptWithKey(fresh, *blob("clip_embeddings", plain)), plainClip);
    EXPECT_EQ(*DecryptWithKey(fresh, *blob("minilm_embeddings", sealed)), minilm);
    EXPECT_FALSE(blob("clip_embeddings", foreign)) << "a blob under an unknown key is derived data and goes";
}

TEST_F(KeyServerTest, AKeyFileThatCannotBeReplacedAnswers500AndChangesNothing) {
    const Key original = storedKey();
    const int64_t media = addMedia("SEALED02.jpg");
    putBlob("clip_embeddings", media, *EncryptWithKey(original, floats(ai::kCLIPDim, 4)));
    const std::string before = *blob("clip_embeddings", media), salt = setting("encryption_salt");
    // A directory in place of the key file makes storing the new key fail, whatever the user's
    // rights. The original key had to be read before this.
    fs::remove(keyFile());
    fs::create_directory(keyFile());

    auto changed = post("/api/encryption/change-password", R"({"new_password":"x"})");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 500);
    // rfind with position 0 matches just at the start; the rest of the message is left open
    // because it depends on the system.
    EXPECT_EQ(changed->body.rfind("password change failed: store key: ", 0), 0u) << changed->body;
    // Rows re-sealed under a key that could not be stored would be unreadable after a restart, so
    // blob and salt must both be as before.
    EXPECT_EQ(*blob("clip_embeddings", media), before);
    EXPECT_EQ(setting("encryption_salt"), salt);
    EXPECT_TRUE(fs::is_directory(keyFile()));
}

}  // namespace
}  // namespace mavlet::crypto
