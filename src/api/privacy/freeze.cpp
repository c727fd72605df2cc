#include "api/privacy/freeze.h"

#include "api/core/reply.h"
#include "privacy/privacy.h"

namespace mavlet::api {

void SetProcessingFreeze(Handler& h, http::Request&, http::ResponseWriter& w) {
    if (Status st = privacy::FreezeProcessing(*h.db); !st) return internalError(w, "SetProcessingFreeze", st.error());
    replyStatus(w, "frozen");
}

void RemoveProcessingFreeze(Handler& h, http::Request&, http::ResponseWriter& w) {
    if (Status st = privacy::UnfreezeProcessing(*h.db); !st) {
        return internalError(w, "RemoveProcessingFreeze", st.error());
    }
    replyStatus(w, "unfrozen");
}

void GetProcessingFreeze(Handler& h, http::Request&, http::ResponseWriter& w) {
    writeJSON(w, {{"frozen", privacy::IsProcessingFrozen(*h.db)}});
}

}  // namespace mavlet::api
