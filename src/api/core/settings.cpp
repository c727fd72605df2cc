/*
 * Serves reads and writes of the key/value settings over HTTP, with isSecurityKey as the gate in
 * each route. Reads leave out or blank a listed key, while writes answer 403 before a transaction
 * is opened. Writes go through the handler's writer, and the batch route collects and checks its
 * whole body first, so a refused request leaves the table as it was.
 */
#include "api/core/settings.h"

#include <array>
#include <map>

#include "api/core/reply.h"
#include "db/settings.h"

namespace mavlet::api {

bool isSecurityKey(std::string_view key) {
    static constexpr std::array<std::string_view, 13> kKeys = {
        "api_token",           "auth_password_hash", "auth_password_salt",
        "auth_username",       "totp_secret",        "totp_secret_pending",
        "totp_enabled",        "webauthn_challenge", "webauthn_credential_id",
        "webauthn_public_key", "webauthn_enabled",   "encryption_seed",
        "encryption_salt"};
    for (std::string_view k : kKeys) {
        if (k == key) return true;
    }
    return false;
}

void GetAllSettings(Handler& h, http::Request&, http::ResponseWriter& w) {
    json all = json::object();
    // The object is filled before any reply is written, so a scan that fails midway can still be
    // answered with 500 instead of a partial list.
    Status st = db::forEachSetting(*h.db, [&](const std::string& key, const std::string& value) {
        if (!isSecurityKey(key)) all[key] = value;
    });
    if (!st) {
        w.error(500, st.error().message);
        return;
    }
    writeJSON(w, all);
}

void GetSetting(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string key = req.pathParam("key");
    const std::string value = isSecurityKey(key) ? "" : settingOr(*h.db, key);
    writeJSON(w, {{"key", key}, {"value", value}});
}

void SetSetting(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string key, value;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("key", key).get("value", value); })) return;
    if (isSecurityKey(key)) {
        w.error(403, "access denied");
        return;
    }
    Status st = h.writer.WriteTx([&](db::Connection& conn) { return writeSetting(conn, key, value); });
    if (!st) return internalError(w, "SetSetting", st.error());
    replyStatus(w, "saved");
}

void SetBatchSettings(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto body = parseJSON(req.body());
    std::map<std::string, std::string> pairs;
    bool valid = body && body->is_object();
    if (valid) {
        for (const auto& [key, value] : body->items()) {
            // Null is let through and stored as an empty string, so {"a": null} writes "" under a;
            // a number, boolean, array or object fails the whole body.
            if (!value.is_string() && !value.is_null()) {
                valid = false;
                break;
            }
            pairs[key] = value.is_string() ? value.get<std::string>() : std::string();
        }
    }
    if (!valid) {
        w.error(400, body.tooDeep() ? kJSONTooDeep : "invalid JSON");
        return;
    }
    // Checked over all pairs before the first write: {"theme": "dark", "totp_enabled": "false"}
    // gets 403 and theme is not stored either.
    for (const auto& [key, value] : pairs) {
        if (isSecurityKey(key)) {
            w.error(403, "access denied");
            return;
        }
    }
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        for (const auto& [key, value] : pairs) {
            if (Status s = writeSetting(conn, key, value); !s) return s;
        }
        return OkStatus();
    });
    if (!st) {
        w.error(500, st.error().message);
        return;
    }
    replyStatus(w, "ok");
}

}  // namespace mavlet::api
