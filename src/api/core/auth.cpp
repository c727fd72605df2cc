/*
 * Decides which requests may pass, and keeps the API token and the local password. TokenStore
 * loads or makes the token at start and hands out copies; the middleware asks it anew for each
 * request it has to check, so a rotation counts from the next check on. The password is separate
 * from the token: SetPassword writes its three settings rows together, and Login only reports
 * whether a password matches them. Tokens and hashes are compared through constantTimeEquals.
 */
#include "api/core/auth.h"

#include <array>
#include <charconv>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "api/core/reply.h"
#include "api/core/second_factor.h"
#include "db/settings.h"
#include "applog/applog.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

constexpr std::string_view kHashMarker = "pbkdf2-sha256$";
// Bounds a stored iteration count, so a damaged row cannot stall a login.
constexpr int64_t kMaxIterations = 10'000'000;

// The text is twice as long as the byte count: 32 bytes give 64 characters. When the generator
// fails the caller gets an error, never a partly filled text.
Result<std::string> randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
        return Error("no random bytes from the system generator");
    }
    std::string hex = hexEncode(raw);
    // OPENSSL_cleanse, because a compiler may drop an ordinary fill of memory that is not read
    // again.
    OPENSSL_cleanse(raw.data(), raw.size());
    return hex;
}

// An empty text passes, so callers check the length first.
bool isLowerHex(std::string_view s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// httpOnly keeps page scripts from reading the token. The caller picks SameSite: with "Lax" the
// cookie still comes along when a link on another site opens the page, with "Strict" it does not.
void setTokenCookie(http::ResponseWriter& w, const std::string& token, const char* sameSite) {
    http::Cookie c;
    c.name = std::string(kTokenCookie);
    c.value = token;
    c.path = "/";
    c.httpOnly = true;
    c.sameSite = sameSite;
    w.setCookie(c);
}

bool carriesToken(const http::Request& req, const std::string& token) {
    constexpr std::string_view bearer = "Bearer ";
    const std::string auth = req.header("Authorization");
    // A wrong token in the header does not end the search: the query parameter and the cookie
    // still get their turn.
    if (startsWith(auth, bearer) && constantTimeEquals(std::string_view(auth).substr(bearer.size()), token)) {
        return true;
    }
    if (constantTimeEquals(req.query("token"), token)) return true;
    auto cookie = req.cookie(kTokenCookie);
    return cookie && constantTimeEquals(*cookie, token);
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so texts of different length
    // must return before it.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> TokenStore::loadOrGenerate(db::Database& database) {
    auto stored = readSetting(database, "api_token");
    // An empty row counts as no token and must not be served: constantTimeEquals holds two empty
    // texts equal, so an empty query value would then pass the check.
    if (stored.ok() && stored->has_value() && !(*stored)->empty()) return **stored;
    auto token = randomHex(32);
    if (!token) return token.error();
    // The token serves this run either way; unstored, the next start makes another.
    if (Status st = writeSetting(database, "api_token", *token); !st)
        LOGF("WARNING: API token not stored, it holds until the restart: %s", st.error().message.c_str());
    return token;
}

Result<std::shared_ptr<TokenStore>> TokenStore::New(db::DB database) {
    auto token = loadOrGenerate(*database);
    if (!token) return token.error();
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<TokenStore>(new TokenStore(std::move(database), std::move(*token)));
}

std::string TokenStore::Get() const {
    // Readers share the lock and do not hold each other up. The result is a copy, so it stays
    // valid when Rotate replaces the token meanwhile.
    std::shared_lock lock(mu_);
    return token_;
}

Result<std::string> TokenStore::Rotate() {
    // Held over the write as well as the assignment: otherwise two rotations at once could store
    // one token and go on serving the other.
    std::unique_lock lock(mu_);
    auto fresh = randomHex(32);
    if (!fresh) return fresh.error().wrap("random token");
    // Stored first: a token that a restart would take back is no rotation.
    if (Status st = writeSetting(*db_, "api_token", *fresh); !st) return st.error().wrap("store token");
    token_ = std::move(*fresh);
    return token_;
}

bool isTokenExempt(std::string_view method, std::string_view path) {
    if (method != "GET") return false;
    if (path == "/api/health" || path == "/api/eula" || path == "/api/version") return true;
    // Media elements (<video>, <track>, sprite images) cannot send headers, so
    // the streaming routes pass without a token. Only those routes: a path
    // that merely ends in such a word (GET /api/settings/stream) is checked.
    if (path == "/api/ai/jobs/stream") return true;
    const auto parts = splitString(path, '/');  // "", "api", "media", "<id>", "<leaf>"
    // "/api/media/7/stream" has exactly five parts, the first one empty. A deeper path such as
    // "/api/media/7/subtitles/2" has six and needs the token.
    if (parts.size() != 5 || parts[1] != "api" || parts[2] != "media" || parts[3].empty()) return false;
    for (std::string_view leaf : {"stream", "preview-clip", "trickplay", "subtitles"}) {
        if (parts[4] == leaf) return true;
    }
    return false;
}

http::Middleware AuthMiddlewareWithStore(std::shared_ptr<TokenStore> store) {
    return [store](http::Handler next) -> http::Handler {
        return [store, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
            const std::string& path = req.path();
            // Get() is called here, within the request; a token read while the middleware is built
            // would stay in force after a rotation.
            if (!startsWith(path, "/api/") || isTokenExempt(req.method(), path) || carriesToken(req, store->Get())) {
                next(req, w);
                return;
            }
            w.error(401, R"({"error":"unauthorized"})");
        };
    };
}

void ExchangeToken(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string token = req.query("token");
    if (!constantTimeEquals(token, h.tokens->Get())) {
        w.error(401, "invalid token");
        return;
    }
    setTokenCookie(w, token, "Lax");
    replyStatus(w, "ok");
}

void ShowToken(Handler& h, http::Request&, http::ResponseWriter& w) { writeJSON(w, {{"token", h.tokens->Get()}}); }

void RotateToken(Handler& h, http::Request&, http::ResponseWriter& w) {
    // The former token stops working at once, so the caller must receive the new one here, as
    // cookie and in the body, or its next request would answer 401.
    auto token = h.tokens->Rotate();
    if (!token) return internalError(w, "RotateToken", token.error());
    setTokenCookie(w, *token, "Strict");
    writeJSON(w, {{"token", *token}});
}

// Writes the iteration count into the text, as in "pbkdf2-sha256$600000$" and 64 hex characters,
// so verifyPassword can check older hashes after the default changes. The salt is not part of the
// text; it has to be stored beside it.
std::string hashPassword(std::string_view password, std::string_view salt, int iterations) {
    std::array<unsigned char, 32> key{};
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      EVP_sha256(), static_cast<int>(key.size()), key.data());
    std::string hex = hexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    OPENSSL_cleanse(key.data(), key.size());
    return std::string(kHashMarker) + std::to_string(iterations) + "$" + hex;
}

bool verifyPassword(std::string_view stored, std::string_view salt, std::string_view password) {
    if (startsWith(stored, kHashMarker)) {
        std::string_view rest = stored.substr(kHashMarker.size());
        // For "pbkdf2-sha256$600000$" and a digest, rest begins at "600000$" and dollar is 6. A
        // dollar of 0 means that the count is missing.
        size_t dollar = rest.find('$');
        if (dollar == std::string_view::npos || dollar == 0) return false;
        int64_t iterations = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + dollar, iterations);
        // The number must reach right up to the dollar sign: "12x$" stops at the x and is refused.
        // The upper bound also keeps the later cast to int in range.
        if (ec != std::errc() || end != rest.data() + dollar || iterations < 1 || iterations > kMaxIterations) {
            return false;
        }
        std::string_view digest = rest.substr(dollar + 1);
        if (digest.size() != 64 || !isLowerHex(digest)) return false;
        // Compares the whole rebuilt text, not just the digest. A count with a leading zero,
        // "0600000", parses but is written back as "600000" and so does not match.
        return constantTimeEquals(hashPassword(password, salt, static_cast<int>(iterations)), stored);
    }
    if (stored.size() == 64 && isLowerHex(stored)) {
        // The salt has to come first; the other order gives a different digest and no older hash
        // would match.
        std::string input(salt);
        input += password;
        return constantTimeEquals(sha256Hex(input), stored);
    }
    return false;
}

void SetPassword(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string username, password;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("username", username).get("password", password); })) return;
    if (password.empty()) {
        w.error(400, R"({"error":"password required"})");
        return;
    }
    // A fresh salt at each change, so setting the same password again gives a different hash.
    auto salt = randomHex(16);
    if (!salt) return internalError(w, "SetPassword/salt", salt.error());
    // Computed before WriteTx, since the iterations are slow and would keep the transaction open.
    const std::string hash = hashPassword(password, *salt);
    // The three together or none: the former password stays when they fail.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"auth_username", &username},
                                         {"auth_password_salt", &*salt},
                                         {"auth_password_hash", &hash}}) {
            if (Status written = writeSetting(conn, key, *value); !written) return written;
        }
        return OkStatus();
    });
    if (!st) return internalError(w, "SetPassword", st.error());
    LOGF("User password set for username: %s", username.c_str());
    replyStatus(w, "password_set");
}

void Login(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string password;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("password", password); })) return;
    auto stored = readSetting(*h.db, "auth_password_hash");
    // A missing row and a failed read get the same answer as a wrong password.
    if (!stored.ok() || !stored->has_value()) {
        writeJSON(w, {{"valid", false}});
        return;
    }
    const std::string salt = settingOr(*h.db, "auth_password_salt");
    writeJSON(w, {{"valid", verifyPassword(**stored, salt, password)}});
}

void AuthStatus(Handler& h, http::Request&, http::ResponseWriter& w) {
    // An empty hash counts as no password. The hash is only tested here and does not go into the
    // reply.
    writeJSON(w, {{"has_password", !settingOr(*h.db, "auth_password_hash").empty()},
                  {"require_login", settingIsTrue(*h.db, "require_login_on_start")},
                  {"totp_enabled", is2FAEnabled(*h.db)},
                  {"username", settingOr(*h.db, "auth_username")},
                  {"webauthn_enabled", isWebAuthnEnabled(*h.db)}});
}

}  // namespace mavlet::api
