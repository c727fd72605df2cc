/*
 * Reads one media item's own columns in a single query and its linked person and tag names through
 * two shared look-ups, without writing anything.
 */
#include "curation/rename.h"

#include "curation/media_rows.h"

namespace mavlet::curation {

Result<std::optional<RenameFacts>> LoadRenameFacts(db::Database& database, int64_t id) {
    std::optional<RenameFacts> item;
    Status st = database.Query(
        "SELECT path, original_name, display_title, date_created, rating, media_type FROM media "
        "WHERE id = ? AND deleted_at IS NULL",
        [&](const db::Row& r) {
            // The braces follow the member order of RenameFacts, so media_type (column 5) is read
            // before rating (column 4). A NULL rating becomes 0.
            item = RenameFacts{r.text(0), r.text(1), r.text(2), r.text(3), r.text(5), r.optInt64(4).value_or(0)};
            return false;
        },
        id);
    if (!st) return st.error();
    return item;
}

Result<RenameNames> LoadRenameNames(db::Database& database, int64_t id) {
    auto persons = LinkedPersonNames(database, id, 1);
    auto tags = LinkedTagNames(database, id, 3);
    if (!persons) return persons.error();
    if (!tags) return tags.error();
    return RenameNames{persons->empty() ? "" : persons->front(), std::move(*tags)};
}

}  // namespace mavlet::curation
