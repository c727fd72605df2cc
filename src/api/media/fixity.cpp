#include "api/media/fixity.h"

#include "api/core/reply.h"

namespace mavlet::api {

void RunFixityCheck(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Absent, unreadable or not above 0: every row with a recorded hash.
    const int64_t limit = parseID(req.query("limit")).value_or(0);
    auto report = h.fixity->Check(limit);
    if (!report) return w.error(409, report.error().message);
    writeJSON(w, fixity::ToJSON(*report));
}

void LastFixityReport(Handler& h, http::Request&, http::ResponseWriter& w) {
    writeJSON(w, fixity::ToJSON(h.fixity->LastRun()));
}

}  // namespace mavlet::api
