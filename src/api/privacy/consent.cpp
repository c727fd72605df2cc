/*
 * Lists consent records and stores grants and revocations. The list is read straight from the
 * database handle, while both changes run inside a WriteTx transaction of the handler's writer.
 * The status of that transaction decides the reply, so "granted" or "revoked" is sent only after
 * it succeeded.
 */
#include "api/privacy/consent.h"

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "privacy/privacy.h"

namespace mavlet::api {
namespace {

ordered_json entryJSON(const privacy::ConsentEntry& entry) {
    ordered_json e;
    e["id"] = entry.ID;
    e["consent_type"] = entry.ConsentType;
    e["granted"] = entry.Granted;
    e["granted_at"] = orNull(entry.GrantedAt);
    e["revoked_at"] = orNull(entry.RevokedAt);
    e["timestamp"] = entry.Timestamp;
    return e;
}

}  // namespace

void ListConsent(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto entries = privacy::ListConsent(*h.db);
    if (!entries) return internalError(w, "ListConsent", entries.error());
    writeJSON(w, listJSON(*entries, entryJSON));
}

void GrantConsent(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string type;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("consent_type", type); }, "consent_type required"))
        return;
    // Catches a body that was decoded but left the type empty, before a transaction is opened.
    if (type.empty()) return w.error(400, "consent_type required");
    Status st = h.writer.WriteTx([&](db::Connection& conn) { return privacy::GrantConsent(conn, type); });
    if (!st) return internalError(w, "GrantConsent", st.error());
    writeJSON(w, {{"status", "granted"}, {"consent_type", type}});
}

void RevokeConsent(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // The type comes from the path here, not from a body. Any non-empty text is passed on; no list
    // of known types is consulted.
    const std::string type = req.pathParam("type");
    if (type.empty()) return w.error(400, "consent type required");
    Status st = h.writer.WriteTx([&](db::Connection& conn) { return privacy::RevokeConsent(conn, type); });
    if (!st) return internalError(w, "RevokeConsent", st.error());
    writeJSON(w, {{"status", "revoked"}, {"consent_type", type}});
}

}  // namespace mavlet::api
