#include "api/privacy/consent.h"

#include <ctime>

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "audit/audit.h"
#include "platform/utc_text.h"

namespace mavlet::api {

void ListConsent(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, consent_type, granted, granted_at, revoked_at, timestamp FROM consent_log ORDER BY timestamp DESC",
        [&](const db::Row& r) {
            ordered_json e;
            e["id"] = r.int64(0);
            e["consent_type"] = r.text(1);
            e["granted"] = r.int64(2) == 1;
            e["granted_at"] = orNull(r.optText(3));
            e["revoked_at"] = orNull(r.optText(4));
            e["timestamp"] = r.text(5);
            list.push_back(std::move(e));
        });
    if (!st) return internalError(w, "ListConsent", st.error());
    writeJSON(w, list);
}

void GrantConsent(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string type;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("consent_type", type); }, "consent_type required")) return;
    if (type.empty()) return w.error(400, "consent_type required");
    auto inserted = h.db->Exec(
        "INSERT INTO consent_log (consent_type, granted, granted_at) "
        "VALUES (?, 1, strftime('%Y-%m-%dT%H:%M:%SZ','now'))",
        type);
    if (!inserted) return internalError(w, "GrantConsent", inserted.error());
    (void)audit::InsertUnchained(*h.db, "consent_granted", "consent", std::nullopt, type);
    writeJSON(w, {{"status", "granted"}, {"consent_type", type}});
}

void RevokeConsent(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string type = req.pathParam("type");
    if (type.empty()) return w.error(400, "consent type required");
    const std::string now = platform::UTCText(std::time(nullptr));
    Status st = h.db->Transaction([&](db::Connection& conn) -> Status {
        auto closed = conn.Exec("UPDATE consent_log SET revoked_at = ? WHERE consent_type = ? AND revoked_at IS NULL",
                                now, type);
        if (!closed) return closed.error();
        auto recorded = conn.Exec("INSERT INTO consent_log (consent_type, granted, revoked_at) VALUES (?, 0, ?)", type,
                                  now);
        if (!recorded) return recorded.error();
        return OkStatus();
    });
    if (!st) return internalError(w, "RevokeConsent", st.error());
    (void)audit::InsertUnchained(*h.db, "consent_revoked", "consent", std::nullopt, type);
    writeJSON(w, {{"status", "revoked"}, {"consent_type", type}});
}

}  // namespace mavlet::api
