#include "api/core/settings.h"

#include <map>

#include "api/core/reply.h"
#include "api/core/settings_store.h"

namespace mavlet::api {

void GetAllSettings(Handler& h, http::Request&, http::ResponseWriter& w) {
    json all = json::object();
    Status st = h.db->Query("SELECT key, value FROM settings", [&](const db::Row& row) {
        if (row.isNull(1)) return;
        std::string key = row.text(0);
        if (!isSecurityKey(key)) all[key] = row.text(1);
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
            if (!value.is_string() && !value.is_null()) {
                valid = false;
                break;
            }
            pairs[key] = value.is_string() ? value.get<std::string>() : std::string();
        }
    }
    if (!valid) {
        w.error(400, "invalid JSON");
        return;
    }
    for (const auto& [key, value] : pairs) {
        if (isSecurityKey(key)) {
            w.error(403, "access denied");
            return;
        }
    }
    Status st = h.db->Transaction([&](db::Connection& conn) -> Status {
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
