/*
 * Freezing writes "true" to one settings row and unfreezing deletes that row, so a missing row
 * reads as not frozen. Each change runs as a callback of audit::Append, on the connection handed
 * to it, which ties the setting to its audit row.
 */
#include "audit/audit.h"
#include "db/settings.h"
#include "privacy/privacy.h"

namespace mavlet::privacy {
namespace {

constexpr const char* kFrozenKey = "processing_frozen";

}  // namespace

bool IsProcessingFrozen(db::Database& database) { return db::settingIsTrue(database, kFrozenKey); }

// The switch and its audit row are stored together or not at all.
Status FreezeProcessing(db::Database& database) {
    return audit::Append(database, "processing_freeze", "system", std::nullopt, "Processing frozen by user (ISO 31700)",
                         [](db::Connection& conn) { return db::writeSetting(conn, kFrozenKey, "true"); });
}

Status UnfreezeProcessing(db::Database& database) {
    return audit::Append(database, "processing_unfreeze", "system", std::nullopt,
                         "Processing unfrozen by user (ISO 31700)",
                         [](db::Connection& conn) { return db::deleteSetting(conn, kFrozenKey); });
}

}  // namespace mavlet::privacy
