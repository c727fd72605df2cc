/*
 * Copies the recorded outgoing requests into a JSON list, in the order netaudit::Entries() yields
 * them, and adds a fixed info text.
 */
#include "api/privacy/network_log.h"

#include "api/core/reply.h"
#include "netaudit/netaudit.h"

namespace mavlet::api {

void GetNetworkLog(Handler&, http::Request&, http::ResponseWriter& w) {
    // Created as an array up front, so that an empty log goes out as [] and not as null.
    ordered_json entries = ordered_json::array();
    for (const auto& e : netaudit::Entries()) {
        ordered_json item;
        item["timestamp"] = e.Timestamp;
        item["method"] = e.Method;
        item["url"] = e.URL;
        item["host"] = e.Host;
        item["purpose"] = e.Purpose;
        item["status_code"] = e.StatusCode;
        entries.push_back(std::move(item));
    }
    ordered_json reply;
    reply["entries"] = std::move(entries);
    reply["info"] = "All outgoing HTTP requests made by this Mavlet instance since startup. No hidden connections.";
    writeJSON(w, reply);
}

}  // namespace mavlet::api
