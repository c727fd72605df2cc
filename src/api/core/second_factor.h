// Routes of the lock screen's second factors: a TOTP secret from an
// authenticator app and one WebAuthn platform credential. The server keeps
// the secret or credential in settings and answers whether an attempt is
// valid; it issues no session of its own.
#pragma once

#include "api/core/handler.h"
#include "db/db.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// `totp_enabled` is exactly "true".
bool is2FAEnabled(db::Database& db);
// `webauthn_enabled` is exactly "true" and a credential id is stored.
bool isWebAuthnEnabled(db::Database& db);

// POST /api/auth/2fa/setup: a new pending secret and its provisioning URI.
void Setup2FA(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/2fa/confirm {code}: activates the pending secret.
void Confirm2FA(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/2fa/verify {code}: {"valid"}.
void Verify2FA(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/2fa/disable {code}: needs a valid code while a secret is active.
void Disable2FA(Handler& h, http::Request& req, http::ResponseWriter& w);

// POST /api/auth/webauthn/register/begin.
void RegisterWebAuthnBegin(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/webauthn/register/finish {credential_id, public_key, client_data_json[, attestation_object]}.
void RegisterWebAuthnFinish(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/webauthn/authenticate/begin.
void AuthenticateWebAuthnBegin(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/webauthn/authenticate/finish {credential_id, client_data_json, authenticator_data, signature}.
void AuthenticateWebAuthnFinish(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/auth/webauthn/disable.
void DisableWebAuthn(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
