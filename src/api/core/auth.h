// The API token that every request under /api/ must carry, the token check
// middleware, the token routes and the optional local password of the lock
// screen.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/core/handler.h"
#include "db/db.h"
#include "http/handler.h"
#include "platform/result.h"

namespace mavlet::api {

inline constexpr std::string_view kTokenCookie = "velko_token";

// The current API token: 64 lower-case hex characters of 32 random bytes,
// kept in the setting `api_token`. One store per process.
class TokenStore {
public:
    // The stored token, or a new one (stored; a failed write is ignored) when
    // there is none or it is empty. Fails only when no random bytes can be had.
    static Result<std::shared_ptr<TokenStore>> New(db::DB database);

    std::string Get() const;
    // A fresh token, stored, that replaces the current one at once; the
    // current one stays when no random bytes can be had or the new one
    // cannot be stored.
    Result<std::string> Rotate();

private:
    TokenStore(db::DB database, std::string token) : token_(std::move(token)), db_(std::move(database)) {}
    static Result<std::string> loadOrGenerate(db::Database& database);

    mutable std::shared_mutex mu_;
    std::string token_;
    db::DB db_;
};

// The token check: requests outside /api/ and the GET requests of
// isTokenExempt pass; every other request needs the token as
// "Authorization: Bearer <token>", the query parameter `token` or the cookie
// velko_token (tried in that order), else 401 {"error":"unauthorized"}.
http::Middleware AuthMiddlewareWithStore(std::shared_ptr<TokenStore> store);

// GET of /api/health, /api/eula, /api/version and of paths ending in
// "/stream", "/preview-clip", "/trickplay" or "/subtitles" (media elements
// and event streams cannot send headers).
bool isTokenExempt(std::string_view method, std::string_view path);

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The token routes work on the handler's token store.
// GET /api/auth: the query token becomes the cookie (SameSite Lax).
void ExchangeToken(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/auth/token: {"token"}.
void ShowToken(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/rotate-token: a new token, also set as the cookie (SameSite Strict).
void RotateToken(Handler& h, http::Request& req, http::ResponseWriter& w);

// The stored password hash: "pbkdf2-sha256$<iterations>$<64 hex>" of
// PBKDF2-HMAC-SHA256 over the password, salted with the bytes of the salt text.
inline constexpr int kPasswordIterations = 600000;
std::string hashPassword(std::string_view password, std::string_view salt, int iterations = kPasswordIterations);
// Checks a password against a stored hash of the PBKDF2 form or of the older
// form (64 hex characters: SHA-256 of salt followed by password). Any other
// stored value never matches.
bool verifyPassword(std::string_view stored, std::string_view salt, std::string_view password);

// POST /api/auth/set-password {username, password}.
void SetPassword(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/login {password}: {"valid"}; issues nothing.
void Login(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/auth/status.
void AuthStatus(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
