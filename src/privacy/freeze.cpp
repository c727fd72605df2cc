#include "audit/audit.h"
#include "db/settings.h"
#include "privacy/privacy.h"

namespace mavlet::privacy {
namespace {

constexpr const char* kFrozenKey = "processing_frozen";

}  // namespace

bool IsProcessingFrozen(db::Database& database) {
    return db::settingIsTrue(database, kFrozenKey);
}

Status FreezeProcessing(db::Database& database) {
    if (Status written = db::writeSetting(database, kFrozenKey, "true"); !written) return written;
    (void)audit::Append(database, "processing_freeze", "system", std::nullopt, "Processing frozen by user (ISO 31700)");
    return OkStatus();
}

Status UnfreezeProcessing(db::Database& database) {
    if (Status removed = db::deleteSettings(database, {kFrozenKey}); !removed) return removed;
    (void)audit::Append(database, "processing_unfreeze", "system", std::nullopt,
                        "Processing unfrozen by user (ISO 31700)");
    return OkStatus();
}

}  // namespace mavlet::privacy
