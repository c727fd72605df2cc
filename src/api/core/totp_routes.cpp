// TOTP states: none -> pending (setup) -> active (confirmed code) -> none
// (disable). A setup while active adds a pending secret beside the active
// one; confirming it replaces the active secret.
#include "api/core/reply.h"
#include "api/core/second_factor.h"
#include "db/settings.h"
#include "crypto/totp.h"
#include "applog/applog.h"

namespace mavlet::api {
namespace {

void answerInvalidCode(http::ResponseWriter& w) { writeJSON(w, {{"error", "invalid code"}, {"valid", false}}); }

bool readCode(http::Request& req, http::ResponseWriter& w, std::string& code) {
    return decodeJSON(req, w, [&](JSONFields& f) { f.get("code", code); });
}

}  // namespace

bool is2FAEnabled(db::Database& db) { return settingIsTrue(db, "totp_enabled"); }

void Setup2FA(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto secret = crypto::generateTOTPSecret();
    if (!secret) return internalError(w, "Setup2FA/secret", secret.error());
    // A secret that is not stored could never be confirmed.
    if (Status st = writeSetting(*h.db, "totp_secret_pending", *secret); !st)
        return internalError(w, "Setup2FA", st.error());
    const std::string account = settingOr(*h.db, "auth_username");
    writeJSON(w, {{"secret", *secret}, {"uri", crypto::totpProvisioningURI(account, *secret)}});
}

void Confirm2FA(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string code;
    if (!readCode(req, w, code)) return;
    const std::string pending = settingOr(*h.db, "totp_secret_pending");
    if (pending.empty()) {
        w.error(400, "no pending 2FA setup");
        return;
    }
    if (!crypto::verifyTOTP(pending, code)) return answerInvalidCode(w);
    // The secret, the switch and the end of the pending setup together.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        if (Status s = writeSetting(conn, "totp_secret", pending); !s) return s;
        if (Status s = writeSetting(conn, "totp_enabled", "true"); !s) return s;
        return deleteSetting(conn, "totp_secret_pending");
    });
    if (!st) {
        LOGF("ERROR [Confirm2FA]: %s", st.error().message.c_str());
        w.error(500, "failed to save secret");
        return;
    }
    LOGF("2FA (TOTP) activated");
    writeJSON(w, {{"status", "2fa_enabled"}, {"valid", true}});
}

void Verify2FA(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string code;
    if (!readCode(req, w, code)) return;
    const std::string secret = settingOr(*h.db, "totp_secret");
    if (secret.empty()) {
        writeJSON(w, {{"error", "2FA not configured"}, {"valid", false}});
        return;
    }
    writeJSON(w, {{"valid", crypto::verifyTOTP(secret, code)}});
}

void Disable2FA(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // A failed read must not pass for "no secret active", which needs no code.
    auto active = readSetting(*h.db, "totp_secret");
    if (!active) return internalError(w, "Disable2FA/read", active.error());
    const std::string secret = active->value_or("");
    if (!secret.empty()) {
        std::string code;
        if (!readCode(req, w, code)) return;
        if (!crypto::verifyTOTP(secret, code)) return answerInvalidCode(w);
    }
    if (Status st = deleteSettings(*h.db, {"totp_secret", "totp_secret_pending", "totp_enabled"}); !st) {
        LOGF("ERROR [Disable2FA]: %s", st.error().message.c_str());
        w.error(500, "failed to disable 2FA");
        return;
    }
    LOGF("2FA (TOTP) disabled");
    replyStatus(w, "2fa_disabled");
}

}  // namespace mavlet::api
