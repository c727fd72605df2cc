// The user's privacy controls: consent per processing type with its yearly
// expiry, the processing freeze that stops the AI batch runs, and the
// retention clean-up of the logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::privacy {

// ---- consent ----

// One row of the consent log.
struct ConsentEntry {
    int64_t ID = 0;
    std::string ConsentType;
    bool Granted = false;  // the column holds 1
    std::optional<std::string> GrantedAt;
    std::optional<std::string> RevokedAt;
    std::string Timestamp;
};

// Every row, newest first.
Result<std::vector<ConsentEntry>> ListConsent(db::Database& database);

// The consent writes, run inside the caller's write transaction.
// Opens a grant of the type and records "consent_granted" in the audit log
// (a failed audit row is not the grant's failure).
Status GrantConsent(db::Connection& conn, std::string_view consentType);

// Closes every open grant of the type, records the revocation and the audit
// row "consent_revoked" (its failure ignored).
Status RevokeConsent(db::Connection& conn, std::string_view consentType);

// The consent rule of every consent-bound feature: the type is granted when
// the greatest `granted` among its unrevoked consent rows is 1; a failed read
// is no consent.
bool ConsentGranted(db::Database& database, std::string_view consentType);

// Closes every open grant given more than 365 days ago; the number closed.
// Meant for the start, before any request may act on such a grant.
Result<int64_t> RevokeExpiredConsents(db::Database& database);

// ---- processing freeze ----

// The refusal text of an operation the freeze stops (sent with 403).
inline constexpr const char* kFrozenRefusal = "{\"error\":\"processing is frozen (ISO 31700)\"}";

// True exactly when the setting processing_frozen holds "true"; any other
// value, no row or a failed read give false.
bool IsProcessingFrozen(db::Database& database);

// Sets or lifts the switch with the chained audit row "processing_freeze" /
// "processing_unfreeze" in one transaction: neither is stored without the
// other.
Status FreezeProcessing(db::Database& database);
Status UnfreezeProcessing(db::Database& database);

// ---- retention ----

struct RetentionDays {
    int64_t auditLog = 0;
    int64_t playHistory = 0;
};

// Deletes the audit rows and finished plays older than their periods, the
// consent rows but the newest of each type (which keeps every type's state)
// and the undo log but its newest 1000 rows. A failing statement deletes
// nothing, counts 0 and is logged; the others still run. The rows deleted.
int64_t CleanupRetention(db::Database& database, const RetentionDays& days);

}  // namespace mavlet::privacy
