// The privacy routes over a real socket and a migrated database.
#pragma once

#include "api/routes_fixture.h"
#include "app/routes.h"

namespace mavlet::api::test {

class PrivacyRoutesTest : public RoutesTest {
protected:
    Response post(const std::string& target, const std::string& body = "") { return call("POST", target, body); }
    Response del(const std::string& target) { return call("DELETE", target); }
    int64_t auditRows(const std::string& action) {
        return queryInt("SELECT COUNT(*) FROM audit_log WHERE action = '" + action + "'");
    }
};

}  // namespace mavlet::api::test
