// One WebAuthn credential at most; registering again replaces it. Both
// ceremonies share the one stored challenge, and every finish consumes it,
// so an assertion or registration answer serves exactly one attempt.
#include "api/core/reply.h"
#include "api/core/second_factor.h"
#include "db/settings.h"
#include "crypto/webauthn.h"
#include "applog/applog.h"

namespace mavlet::api {
namespace {

constexpr std::string_view kChallengeKey = "webauthn_challenge";

// Stores a fresh challenge; nullopt (after answering 500) when none can be made.
std::optional<std::string> beginCeremony(Handler& h, http::ResponseWriter& w, std::string_view tag) {
    auto challenge = crypto::generateWebAuthnChallenge();
    if (!challenge) {
        internalError(w, tag, challenge.error());
        return std::nullopt;
    }
    // A challenge that is not stored could never be answered.
    if (Status st = writeSetting(*h.db, kChallengeKey, *challenge); !st) {
        internalError(w, tag, st.error());
        return std::nullopt;
    }
    return *challenge;
}

// Removes the stored challenge and returns it ("" when there was none), in
// one statement, so two finishes racing with one answer cannot both use it.
std::string consumeChallenge(Handler& h) {
    auto taken = takeSetting(*h.db, kChallengeKey);
    if (!taken.ok() || !taken->has_value()) return "";
    return **taken;
}

}  // namespace

bool isWebAuthnEnabled(db::Database& db) {
    return settingIsTrue(db, "webauthn_enabled") && !settingOr(db, "webauthn_credential_id").empty();
}

void RegisterWebAuthnBegin(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto challenge = beginCeremony(h, w, "RegisterWebAuthnBegin");
    if (!challenge) return;
    writeJSON(w, crypto::webAuthnRegistrationOptions(*challenge));
}

void RegisterWebAuthnFinish(Handler& h, http::Request& req, http::ResponseWriter& w) {
    crypto::WebAuthnRegistration reg;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("credential_id", reg.credentialId)
                .get("public_key", reg.publicKey)
                .get("client_data_json", reg.clientDataJSON)
                .get("attestation_object", reg.attestationObject);
        })) {
        return;
    }
    const std::string challenge = consumeChallenge(h);
    auto credential = crypto::VerifyWebAuthnRegistration(reg, challenge, crypto::webAuthnOrigin(h.listenPort()));
    if (!credential) {
        w.error(400, credential.error().message);
        return;
    }
    // The credential and the switch together, or the former ones stay.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        if (Status s = writeSetting(conn, "webauthn_credential_id", credential->credentialId); !s) return s;
        if (Status s = writeSetting(conn, "webauthn_public_key", credential->publicKey); !s) return s;
        return writeSetting(conn, "webauthn_enabled", "true");
    });
    if (!st) return internalError(w, "RegisterWebAuthnFinish", st.error());
    LOGF("WebAuthn credential registered");
    replyStatus(w, "registered");
}

void AuthenticateWebAuthnBegin(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto challenge = beginCeremony(h, w, "AuthenticateWebAuthnBegin");
    if (!challenge) return;
    const std::string credentialId = settingOr(*h.db, "webauthn_credential_id");
    if (credentialId.empty()) {
        w.error(400, "no credential registered");
        return;
    }
    writeJSON(w, {{"challenge", *challenge}, {"credential_id", credentialId}});
}

void AuthenticateWebAuthnFinish(Handler& h, http::Request& req, http::ResponseWriter& w) {
    crypto::WebAuthnAssertion assertion;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("credential_id", assertion.credentialId)
                .get("client_data_json", assertion.clientDataJSON)
                .get("authenticator_data", assertion.authenticatorData)
                .get("signature", assertion.signature);
        })) {
        return;
    }
    const std::string challenge = consumeChallenge(h);
    crypto::WebAuthnCredential stored{settingOr(*h.db, "webauthn_credential_id"),
                                      settingOr(*h.db, "webauthn_public_key")};
    auto outcome =
        crypto::VerifyWebAuthnAssertion(assertion, stored, challenge, crypto::webAuthnOrigin(h.listenPort()));
    writeJSON(w, {{"valid", outcome.ok()}});
}

void DisableWebAuthn(Handler& h, http::Request&, http::ResponseWriter& w) {
    Status st =
        deleteSettings(*h.db, {"webauthn_credential_id", "webauthn_public_key", "webauthn_enabled", kChallengeKey});
    if (!st) return internalError(w, "DisableWebAuthn", st.error());
    LOGF("WebAuthn disabled");
    replyStatus(w, "disabled");
}

}  // namespace mavlet::api
