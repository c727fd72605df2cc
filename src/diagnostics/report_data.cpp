/*
 * Gathers a support report's data through small read queries on the database it is handed. The
 * functions keep no state between calls and differ in how they treat a failed read: it may drop
 * one entry, become 0, be returned as a status, or shorten a list.
 */
#include "diagnostics/report_data.h"

namespace mavlet::diagnostics {

std::vector<LabeledCount> ReportCounts(db::Database& database) {
    // The array order is the report order. Videos and photos leave out deleted media, while the
    // thumbnail count includes them.
    static const std::pair<const char*, const char*> counts[] = {
        {"Medien (gesamt)", "SELECT COUNT(*) FROM media"},
        {"Medien (aktiv)", "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"},
        {"Medien (Papierkorb)", "SELECT COUNT(*) FROM media WHERE deleted_at IS NOT NULL"},
        {"Videos", "SELECT COUNT(*) FROM media WHERE media_type = 'video' AND deleted_at IS NULL"},
        {"Fotos", "SELECT COUNT(*) FROM media WHERE media_type = 'photo' AND deleted_at IS NULL"},
        {"Tags", "SELECT COUNT(*) FROM tags"},
        {"Personen", "SELECT COUNT(*) FROM persons"},
        {"Marker", "SELECT COUNT(*) FROM markers"},
        {"AI-Vorschlaege (ausstehend)", "SELECT COUNT(*) FROM ai_tag_suggestions WHERE status = 'pending'"},
        {"AI-Vorschlaege (angenommen)", "SELECT COUNT(*) FROM ai_tag_suggestions WHERE status = 'accepted'"},
        {"AI-Vorschlaege (abgelehnt)", "SELECT COUNT(*) FROM ai_tag_suggestions WHERE status = 'rejected'"},
        {"Audit-Log-Eintraege", "SELECT COUNT(*) FROM audit_log"},
        {"Consent-Eintraege", "SELECT COUNT(*) FROM consent_log"},
        {"Thumbnails", "SELECT COUNT(*) FROM media WHERE thumb_path IS NOT NULL AND thumb_path != ''"},
    };
    std::vector<LabeledCount> out;
    for (const auto& [label, sql] : counts) {
        auto n = database.QueryInt(sql);
        // Two levels: a failed query leaves its label out, while a query that worked but gave no
        // value counts as 0.
        if (n) out.push_back({label, n->value_or(0)});
    }
    return out;
}

double DatabaseBytes(db::Database& database) {
    auto pages = database.QueryInt("PRAGMA page_count");
    auto pageSize = database.QueryInt("PRAGMA page_size");
    // The cast comes before the product, so the multiplication is done in floating point: 1000
    // pages of 4096 bytes give 4096000.
    return pages && pageSize ? static_cast<double>(pages->value_or(0)) * pageSize->value_or(0) : 0;
}

Status AddKnownNames(LogMasker& masker, db::Database& database) {
    auto add = [&](const db::Row& row) { masker.AddName(row.text(0)); };
    // A NULL name has a NULL length, so the condition drops it as well.
    Status st = database.Query("SELECT original_name FROM media WHERE length(original_name) >= 3", add);
    if (st) st = database.Query("SELECT name FROM persons WHERE length(name) >= 3", add);
    return st;
}

// Newest means the highest id; the timestamp plays no part in the order.
std::vector<AuditAction> RecentAuditActions(db::Database& database, int limit) {
    std::vector<AuditAction> out;
    // A read only: the rows read before a failure are all there is to show.
    (void)database.Query(
        "SELECT action, object_type, timestamp FROM audit_log ORDER BY id DESC LIMIT ?",
        [&](const db::Row& row) {
            out.push_back({row.text(0), row.text(1), row.text(2)});
        },
        limit);
    return out;
}

}  // namespace mavlet::diagnostics
