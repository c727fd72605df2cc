/*
 * Switches the processing freeze on and off and reports its state. The state is a single database
 * setting, with no copy held here, so each query reads it anew. Both changes write the setting
 * first, then the audit row, then the reply.
 */
#include "api/privacy/freeze.h"

#include "api/core/reply.h"
#include "db/settings.h"

namespace mavlet::api {

constexpr const char* kFrozenKey = "processing_frozen";

// Unfreezing deletes the setting instead of storing "false", so this relies on a missing setting
// not reading as true.
bool IsProcessingFrozen(db::Database& database) { return settingIsTrue(database, kFrozenKey); }

void SetProcessingFreeze(Handler& h, http::Request&, http::ResponseWriter& w) {
    // The audit row claims the freeze, so it is written only once the switch is.
    if (Status st = writeSetting(*h.db, kFrozenKey, "true"); !st) {
        return internalError(w, "SetProcessingFreeze", st.error());
    }
    h.auditLog("processing_freeze", "system", std::nullopt, "Processing frozen by user (ISO 31700)");
    replyStatus(w, "frozen");
}

void RemoveProcessingFreeze(Handler& h, http::Request&, http::ResponseWriter& w) {
    if (Status st = deleteSettings(*h.db, {kFrozenKey}); !st) {
        return internalError(w, "RemoveProcessingFreeze", st.error());
    }
    h.auditLog("processing_unfreeze", "system", std::nullopt, "Processing unfrozen by user (ISO 31700)");
    replyStatus(w, "unfrozen");
}

void GetProcessingFreeze(Handler& h, http::Request&, http::ResponseWriter& w) {
    writeJSON(w, {{"frozen", IsProcessingFrozen(*h.db)}});
}

}  // namespace mavlet::api
