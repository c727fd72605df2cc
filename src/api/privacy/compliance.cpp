/*
 * Sends the parsed compliance matrix as JSON, using neither handler state nor request input.
 */
#include "api/privacy/compliance.h"

#include "api/core/reply.h"
#include "compliance/matrix.h"

namespace mavlet::api {

void ServeComplianceMatrix(Handler&, http::Request&, http::ResponseWriter& w) {
    writeJSON(w, compliance::ToJSON(compliance::Parse()));
}

}  // namespace mavlet::api
