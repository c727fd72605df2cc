// The local password of the lock screen and the status route.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "api/api_server.h"
#include "platform/text.h"

namespace mavlet::api::test {
namespace {

using nlohmann::json;

// Hex SHA-256 of `s` in lower case. With the salt put before the password it yields the older,
// plain stored form.
std::string sha256Hex(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// verifyPassword() tells the two stored forms apart by the text itself: a prefix, count and digest
// joined by `$`, or bare hex digits. The test makes both forms for one password and then varies
// the stored text or the password; whatever does not fit has to give false.
TEST(PasswordHash, StoredFormsAndWhatTheyMatch) {
    const std::string salt = "00112233445566778899aabbccddeeff";
    const std::string slow = hashPassword("geheim", salt, 1000);
    EXPECT_EQ(slow.rfind("pbkdf2-sha256$1000$", 0), 0u) << slow;
    const std::string legacy = sha256Hex(salt + "geheim");
    // The text after the last `$` is the hex digest alone, which the cases below put behind other
    // prefixes.
    const std::string digest = slow.substr(slow.rfind('$') + 1);

    struct Case {
        const char* name;
        std::string stored;
        std::string password;
        bool valid;
    };
    std::string upper = legacy;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // The iteration count goes into the computation, so a digest made with 1000 rounds does not
    // match under 1001. A count of 0 or 99999999999 has to be refused, and the latter does not
    // even fit 32 bits. The digest alone is bare hex like the plain form, but it is not the
    // SHA-256 of salt and password. Cutting two hex digits shortens the digest by one byte.
    const Case cases[] = {
        {"slow form, right password", slow, "geheim", true},
        {"slow form, wrong password", slow, "Geheim", false},
        {"slow form, empty password", slow, "", false},
        {"plain form, right password", legacy, "geheim", true},
        {"plain form, wrong password", legacy, "geheim ", false},
        {"plain form in upper case", upper, "geheim", false},
        {"digest alone", digest, "geheim", false},
        {"other iteration count", "pbkdf2-sha256$1001$" + digest, "geheim", false},
        {"zero iterations", "pbkdf2-sha256$0$" + digest, "geheim", false},
        {"absurd iterations", "pbkdf2-sha256$99999999999$" + digest, "geheim", false},
        {"short digest", "pbkdf2-sha256$1000$" + digest.substr(2), "geheim", false},
        {"empty", "", "", false},
        {"the password itself", "geheim", "geheim", false},
    };
    for (const auto& c : cases) EXPECT_EQ(verifyPassword(c.stored, salt, c.password), c.valid) << c.name;
}

TEST(PasswordHash, DefaultCountIsSlowAndNeverBareHex) {
    const std::string h = hashPassword("x", "salt");
    // The count is stored with the hash, so hashes made with another count, such as the 1000
    // above, still verify when the default changes.
    EXPECT_EQ(h.rfind("pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$", 0), 0u);
    EXPECT_GE(kPasswordIterations, 100000);
    EXPECT_TRUE(verifyPassword(h, "salt", "x"));
    EXPECT_FALSE(verifyPassword(h, "other salt", "x"));
}

using PasswordRoutesTest = ApiServerTest;

TEST_F(PasswordRoutesTest, SetThenLogin) {
    Response empty = post("/api/auth/set-password", R"({"username":"anna","password":""})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "{\"error\":\"password required\"}\n");
    // The refused request must not leave a hash behind.
    EXPECT_FALSE(setting("auth_password_hash").has_value());

    Response set = post("/api/auth/set-password", R"({"username":"anna","password":"s3cret<&>"})");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(parse(set), json({{"status", "password_set"}}));
    const std::string hash = setting("auth_password_hash").value_or("");
    const std::string salt = setting("auth_password_salt").value_or("");
    // The route stores the slow form; the fixed salts of the other tests here that look like hex
    // have the same 32 characters.
    EXPECT_EQ(hash.rfind("pbkdf2-sha256$", 0), 0u) << hash;
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_EQ(setting("auth_username"), "anna");

    // The special characters have to reach the hash unchanged: the full text logs in, the text
    // without them does not, and a body without a password is answered like a wrong one.
    EXPECT_EQ(parse(post("/api/auth/login", R"({"password":"s3cret<&>"})")), json({{"valid", true}}));
    EXPECT_EQ(parse(post("/api/auth/login", R"({"password":"s3cret"})")), json({{"valid", false}}));
    EXPECT_EQ(parse(post("/api/auth/login", R"({})")), json({{"valid", false}}));

    // A second set replaces salt and hash.
    ASSERT_EQ(post("/api/auth/set-password", R"({"password":"neu"})").status, 200);
    EXPECT_NE(setting("auth_password_salt"), salt);
    // The second request names no user, which empties the stored name instead of keeping `anna`.
    EXPECT_EQ(setting("auth_username"), "");
    EXPECT_EQ(parse(post("/api/auth/login", R"({"password":"s3cret<&>"})")), json({{"valid", false}}));
    EXPECT_EQ(parse(post("/api/auth/login", R"({"password":"neu"})")), json({{"valid", true}}));
}

// Salt and hash are written straight to the settings, because the set-password route stores the
// slow form.
TEST_F(PasswordRoutesTest, LoginAcceptsTheOlderPlainForm) {
    const std::string salt = "0123456789abcdef0123456789abcdef";
    putSetting("auth_password_salt", salt);
    putSetting("auth_password_hash", sha256Hex(salt + "alt"));
    EXPECT_EQ(parse(post("/api/auth/login", R"({"password":"alt"})")), json({{"valid", true}}));
    EXPECT_EQ(parse(post("/api/auth/login", R"({"password":"neu"})")), json({{"valid", false}}));
}

TEST_F(PasswordRoutesTest, LoginWithoutAPasswordAndBadBodies) {
    // Nothing is stored yet, and that must not match any password.
    EXPECT_EQ(parse(post("/api/auth/login", R"({"password":"x"})")), json({{"valid", false}}));
    // No body, cut-off JSON, a member of the wrong type and a list at the top level: both routes
    // have to answer all four alike.
    for (const char* body : {"", "{", R"({"password":5})", "[1]"}) {
        for (const char* route : {"/api/auth/login", "/api/auth/set-password"}) {
            Response r = post(route, body);
            EXPECT_EQ(r.status, 400) << route << " " << body;
            EXPECT_EQ(r.body, "invalid json\n") << route << " " << body;
        }
    }
}

TEST_F(PasswordRoutesTest, StatusReportsTheStoredState) {
    json fresh = parse(get("/api/auth/status"));
    EXPECT_EQ(fresh, json({{"has_password", false},
                           {"require_login", false},
                           {"totp_enabled", false},
                           {"username", ""},
                           {"webauthn_enabled", false}}));
    // The comparison of parsed values ignores member order and spacing, so the raw text is checked
    // as well, down to the final newline.
    Response raw = get("/api/auth/status");
    EXPECT_EQ(raw.body,
              "{\"has_password\":false,\"require_login\":false,\"totp_enabled\":false,\"username\":\"\","
              "\"webauthn_enabled\":false}\n");

    ASSERT_EQ(post("/api/auth/set-password", R"({"username":"Anna Maria","password":"pw"})").status, 200);
    putSetting("require_login_on_start", "true");
    putSetting("totp_enabled", "true");
    putSetting("webauthn_enabled", "true");  // no credential id: not enabled
    json after = parse(get("/api/auth/status"));
    EXPECT_EQ(after, json({{"has_password", true},
                           {"require_login", true},
                           {"totp_enabled", true},
                           {"username", "Anna Maria"},
                           {"webauthn_enabled", false}}));

    // The flag set above and a stored credential id are needed together before the status reports
    // WebAuthn as enabled.
    putSetting("webauthn_credential_id", "abc");
    // The comparison minds the case: `true` switched the login on above, `TRUE` reads as off.
    putSetting("require_login_on_start", "TRUE");
    after = parse(get("/api/auth/status"));
    EXPECT_EQ(after["webauthn_enabled"], true);
    EXPECT_EQ(after["require_login"], false);
}

}  // namespace
}  // namespace mavlet::api::test
