/*
 * Lists the ids of media items for batch runs: each public function supplies its query, and one
 * shared helper runs it and collects the first column.
 */
#include "ai/batch_media.h"

namespace mavlet::ai {
namespace {

// A query that fails partway returns its error, and the ids read so far are dropped.
Result<std::vector<int64_t>> ids(db::Database& database, const char* sql) {
    std::vector<int64_t> out;
    Status read = database.Query(sql, [&](const db::Row& r) {
        if (!r.isNull(0)) out.push_back(r.int64(0));
    });
    if (!read) return read.error();
    return out;
}

}  // namespace

Result<std::vector<int64_t>> MediaWithoutOllamaTags(db::Database& database) {
    return ids(database,
               "SELECT m.id FROM media m WHERE m.deleted_at IS NULL AND m.id NOT IN "
               "(SELECT DISTINCT media_id FROM ai_tag_suggestions WHERE source = 'ollama') ORDER BY m.id");
}

Result<std::vector<int64_t>> LiveMediaInIDOrder(db::Database& database) {
    return ids(database, "SELECT m.id FROM media m WHERE m.deleted_at IS NULL ORDER BY m.id");
}

}  // namespace mavlet::ai
