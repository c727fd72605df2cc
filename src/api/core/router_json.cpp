/*
 * Turns a JSON value into a complete 200 reply, serialised by DumpJSON.
 */
#include "api/core/router_json.h"

#include "platform/json_text.h"

namespace mavlet::api {

void writeRouterJSON(http::ResponseWriter& w, const nlohmann::ordered_json& value) {
    w.writeText(200, "application/json", platform::DumpJSON(value) + "\n");
}

}  // namespace mavlet::api
