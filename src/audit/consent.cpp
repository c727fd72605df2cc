/*
 * Answers whether a consent type has a grant that is not revoked; no matching row or a failed
 * query means no.
 */
#include "audit/audit.h"

namespace mavlet::audit {

bool ConsentGranted(db::Database& database, std::string_view consentType) {
    auto granted = database.QueryInt(
        "SELECT COALESCE(MAX(granted), 0) FROM consent_log WHERE consent_type = ? AND revoked_at IS NULL",
        consentType);
    return granted.ok() && granted->has_value() && **granted == 1;
}

}  // namespace mavlet::audit
