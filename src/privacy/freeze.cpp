#include "audit/audit.h"
#include "privacy/privacy.h"

namespace mavlet::privacy {
namespace {

constexpr const char* kFrozenKey = "processing_frozen";

}  // namespace

bool IsProcessingFrozen(db::Database& database) {
    auto value = database.QueryText("SELECT value FROM settings WHERE key = ?", kFrozenKey);
    return value.ok() && value->has_value() && **value == "true";
}

Status FreezeProcessing(db::Database& database) {
    auto written = database.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", kFrozenKey, "true");
    if (!written) return written.error();
    (void)audit::Append(database, "processing_freeze", "system", std::nullopt, "Processing frozen by user (ISO 31700)");
    return OkStatus();
}

Status UnfreezeProcessing(db::Database& database) {
    auto removed = database.Exec("DELETE FROM settings WHERE key = ?", kFrozenKey);
    if (!removed) return removed.error();
    (void)audit::Append(database, "processing_unfreeze", "system", std::nullopt,
                        "Processing unfrozen by user (ISO 31700)");
    return OkStatus();
}

}  // namespace mavlet::privacy
